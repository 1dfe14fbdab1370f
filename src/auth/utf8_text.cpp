/*
 * Repairs and shortens text of unknown encoding: utf8_lossy turns any bytes into valid UTF-8,
 * which is what first_scalars needs to cut between characters.
 */
#include "auth/utf8_text.h"

namespace torvane {

std::string utf8_lossy(std::string_view bytes) {
    static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // Length of the sequence and the range allowed for its second byte, which rules out
        // overlong forms, surrogates and values above U+10FFFF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        // No lead byte: a stray continuation byte, C0, C1, or F5 and above.
        if (length == 0) {
            out += REPLACEMENT;
            ++i;
            continue;
        }
        size_t good = 1;
        while (good < length && i + good < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[i + good]);
            bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out += REPLACEMENT;
        }
        // Skips only the bytes that fitted, at least the lead, so the offending byte is read again
        // as a possible start. F0 9F 41 gives one U+FFFD and then "A".
        i += good;
    }
    return out;
}

std::string_view first_scalars(std::string_view text, size_t count) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        bool starts_scalar = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // Cuts where scalar number count + 1 begins: with count 2, "aéb" ends before the b, at
        // byte 3. The result views the caller's text, which must outlive it.
        if (starts_scalar && seen++ == count) return text.substr(0, i);
    }
    return text;
}

}  // namespace torvane
