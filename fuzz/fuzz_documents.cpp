// Every strict JSON decoder of a document the launcher reads from the network or the disk. The
// first byte picks the decoder; the rest is the document. Decoders must answer with a value or an
// error, never crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json.h"
#include "main/catalogue.h"
#include "main/config.h"

using namespace torvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto json = parse_json(text);
    if (!json) return 0;
    switch (data[0] % 2) {
        case 0: (void)decode_servers_file(*json); break;
        case 1: (void)Config::from_json(*json); break;
    }
    (void)dump_compact(*json);
    return 0;
}
