#pragma once

#include <cstdint>
#include <string_view>

#include "core/json.h"

namespace torvane {

// Where events for the page go. Emitting never fails and never waits for the page; an event
// nobody listens to is lost. Implementations are thread-safe.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, const Json& payload) = 0;
};

// Discards every event (the self-check has no page).
class NullEventSink : public EventSink {
public:
    void emit(std::string_view, const Json&) override {}
};

// The `progress` event: {"done", "label", "phase", "total"} in that order.
void emit_progress(EventSink& sink, std::string_view phase, uint64_t done, uint64_t total, std::string_view label);

}  // namespace torvane
