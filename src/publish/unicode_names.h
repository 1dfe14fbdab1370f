#pragma once

#include <string>
#include <string_view>

// What file systems make of names that Unicode spells in several ways (through ICU). Only the
// publishing tool needs it: it refuses names that one player's disk would take as another's.
namespace torvane::publish {

// True when `utf8` (valid UTF-8) is in Normalization Form C, the form every file system keeps a
// name in or turns it into (macOS turns names into a form of its own, Linux keeps the bytes):
// "café" written with "é" as one character, not as "e" and a combining accent.
bool is_nfc(std::string_view utf8);

// `utf8` (valid UTF-8) with each character replaced by its Unicode simple case folding, as
// case-insensitive file systems compare names: "Été.jar" and "été.jar" fold alike.
std::string simple_case_fold(std::string_view utf8);

}  // namespace torvane::publish
