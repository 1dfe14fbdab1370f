#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace torvane {

// Whether a version document's library entry is meant for the operating system `os_name`
// (Platform::os_name, "osx" on macOS). No "rules" array: allowed. Otherwise the rules are walked
// in order starting from "not allowed"; a rule whose "os"."name" is a string other than `os_name`
// is passed over, every other rule applies and sets the verdict: allowed when its "action" is
// absent or exactly "allow", not allowed for any other text. The last applying rule wins.
bool library_allowed(const Json& entry, std::string_view os_name);

// The repository-relative jar path of a Maven coordinate "group:artifact:version[:classifier]":
// group with "." turned into "/", then artifact, version and artifact-version[-classifier].jar.
// Parts after the fourth are ignored. nullopt for fewer than three parts.
std::optional<std::string> maven_path(std::string_view coordinate);

}  // namespace torvane
