/*
 * Judges whether a library entry applies to an operating system and turns a Maven coordinate into
 * a jar path. Both functions work purely on their arguments, with no shared state and no file or
 * network access.
 */
#include "install/library_rules.h"

#include <algorithm>
#include <vector>

#include "install/json_tree.h"

namespace torvane {

bool library_allowed(const Json& entry, std::string_view os_name) {
    const Json* rules = json_array_member(entry, "rules");
    if (rules == nullptr) return true;
    bool allowed = false;
    for (const Json& rule : *rules) {
        if (const Json* os = json_object_member(rule, "os")) {
            // An "os" without a "name" string does not restrict the rule. With "allow" followed by
            // "disallow" for "osx", "osx" ends at false, while "linux" skips the second rule and
            // stays true.
            const std::string* name = json_string_member(*os, "name");
            if (name != nullptr && *name != os_name) continue;
        }
        const std::string* action = json_string_member(rule, "action");
        allowed = action == nullptr || *action == "allow";
    }
    return allowed;
}

std::optional<std::string> maven_path(std::string_view coordinate) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t colon = coordinate.find(':', start);
        parts.push_back(coordinate.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() < 3) return std::nullopt;
    std::string group(parts[0]);
    std::replace(group.begin(), group.end(), '.', '/');
    std::string artifact(parts[1]), version(parts[2]);
    // "org.lwjgl:lwjgl:3.4.1:natives" gives org/lwjgl/lwjgl/3.4.1/lwjgl-3.4.1-natives.jar.
    std::string file = artifact + "-" + version;
    if (parts.size() >= 4) file += "-" + std::string(parts[3]);
    return group + "/" + artifact + "/" + version + "/" + file + ".jar";
}

}  // namespace torvane
