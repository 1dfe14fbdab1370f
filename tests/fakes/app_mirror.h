#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace torvane::fakes {

// One member of an archive built by a test.
struct ArchiveMember {
    std::string name;
    std::string content;   // file content (ignored for directories and links)
    unsigned mode = 0644;  // permission bits
    enum class Kind { File, Directory, Symlink } kind = Kind::File;
    std::string link_target;  // for symbolic links

    static ArchiveMember file(std::string name, std::string content, unsigned mode = 0644) {
        return {std::move(name), std::move(content), mode, Kind::File, {}};
    }
    static ArchiveMember dir(std::string name, unsigned mode = 0755) {
        return {std::move(name), {}, mode, Kind::Directory, {}};
    }
    static ArchiveMember symlink(std::string name, std::string target) {
        return {std::move(name), {}, 0777, Kind::Symlink, std::move(target)};
    }
};

// Stops (SIGKILL) every process id handed to it when the test ends, passed or failed.
class KillOnExit {
public:
    KillOnExit() = default;
    KillOnExit(const KillOnExit&) = delete;
    KillOnExit& operator=(const KillOnExit&) = delete;
    ~KillOnExit();
    void add(pid_t pid) { m_pids.push_back(pid); }

private:
    std::vector<pid_t> m_pids;
};

// Archives built in memory with the names exactly as given (also "../x" and "/abs").
std::string make_zip(const std::vector<ArchiveMember>& members);
std::string make_tar_gz(const std::vector<ArchiveMember>& members);

// A companion app that writes its working directory and its argument count, one a line, to
// "ran.txt" in that directory, then sleeps `seconds` and exits (0).
std::string sleeping_app_script(int seconds);

// A companion app that writes its working directory to "ran.txt", then runs until a file "stop"
// appears in that directory (at most a minute).
std::string waiting_app_script();

// An app manifest {"name","version","bin":{key:{"url","archive","exec"}}}; archive null when
// absent.
Json app_manifest(const std::string& name, const std::string& version, const std::string& bin_key,
                  const std::string& url, const std::optional<std::string>& archive, const std::string& exec);

}  // namespace torvane::fakes
