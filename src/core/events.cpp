/*
 * Packs one progress report into a JSON object, copying both texts, and hands it to the sink.
 */
#include "core/events.h"

namespace torvane {

void emit_progress(EventSink& sink, std::string_view phase, uint64_t done, uint64_t total, std::string_view label) {
    Json payload = Json::object();
    payload["done"] = done;
    payload["label"] = std::string(label);
    payload["phase"] = std::string(phase);
    payload["total"] = total;
    sink.emit("progress", payload);
}

}  // namespace torvane
