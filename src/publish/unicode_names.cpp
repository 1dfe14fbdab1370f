/*
 * Tests UTF-8 names for NFC and folds their case, using ICU. Both functions decode one code point
 * at a time but treat malformed input differently: is_nfc answers false, while simple_case_fold
 * puts U+FFFD in its place and goes on.
 */
#include "publish/unicode_names.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/utf8.h>

#include <vector>

namespace torvane::publish {

bool is_nfc(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return false;
    // ICU checks UTF-16 text: convert first.
    std::vector<UChar> text;
    // Enough for any input, as UTF-16 never needs more units than UTF-8 needs bytes.
    text.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) return false;
        if (U_IS_BMP(c)) {
            text.push_back(static_cast<UChar>(c));
        } else {
            // Code points above U+FFFF take two units: U+1F600 becomes D83D DE00.
            text.push_back(U16_LEAD(c));
            text.push_back(U16_TRAIL(c));
        }
    }
    const UBool normal = unorm2_isNormalized(nfc, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status) && normal;
}

std::string simple_case_fold(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) c = 0xfffd;
        // Maps one code point to exactly one: "É" becomes "é", but "ß" stays as it is rather than
        // becoming "ss".
        const UChar32 folded = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        char buf[U8_MAX_LENGTH];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, U8_MAX_LENGTH, folded, error);
        (void)error;  // a folded code point always fits
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

}  // namespace torvane::publish
