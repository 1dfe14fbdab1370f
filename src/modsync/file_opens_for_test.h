#pragma once

#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/paths.h"

namespace torvane::testing_support {

// Records, through inotify, every opening of a file in the given directories (not their
// subdirectories), so a test sees which files a step read without any hook in the code under
// test. The kernel queues the events as the files are opened, so take() after the step sees all.
class FileOpens {
public:
    explicit FileOpens(const std::vector<fs::path>& dirs) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const fs::path& d : dirs) m_ok = m_ok && m_fd >= 0 && ::inotify_add_watch(m_fd, d.c_str(), IN_OPEN) >= 0;
    }
    ~FileOpens() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileOpens(const FileOpens&) = delete;
    FileOpens& operator=(const FileOpens&) = delete;

    bool watching() const { return m_ok; }

    // Names of the files opened since the last call, one per opening (directories left out).
    std::vector<std::string> take() {
        std::vector<std::string> names;
        alignas(inotify_event) char buf[4096];
        for (;;) {
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            if (n <= 0) return names;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->len > 0 && !(e->mask & IN_ISDIR)) names.emplace_back(e->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

private:
    int m_fd;
    bool m_ok = true;
};

}  // namespace torvane::testing_support
