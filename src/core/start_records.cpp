/*
 * Formats the current UTC time to the millisecond, as StartRecords::ended stores it.
 */
#include "core/start_records.h"

#include <cstdio>
#include <ctime>

namespace torvane {

std::string utc_now_text() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts{};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    // Integer division truncates: 123999999 ns gives ".123Z".
    std::snprintf(text + n, sizeof text - n, ".%03ldZ", now.tv_nsec / 1000000);
    return text;
}

}  // namespace torvane
