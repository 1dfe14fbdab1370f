#pragma once

// Helpers shared by the installation tests.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/data_root_lock.h"
#include "core/download_batch.h"
#include "core/events.h"
#include "core/files.h"
#include "core/paths.h"
#include "fakes/test_env.h"
#include "install/install_game.h"

namespace torvane::testing {

struct Report {
    uint64_t done;
    uint64_t total;
    std::string label;
    bool operator==(const Report&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.done << ", " << r.total << ", " << r.label << ")";
}

// Keeps every progress event of phase "install".
class RecordingEvents : public EventSink {
public:
    void emit(std::string_view event, const Json& payload) override {
        std::lock_guard lock(m_mutex);
        if (event != "progress" || payload.at("phase") != "install") return;
        m_reports.push_back(
            Report{payload.at("done").get<uint64_t>(), payload.at("total").get<uint64_t>(), payload.at("label").get<std::string>()});
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    std::vector<Report> reports_labelled(const std::string& label) const {
        std::vector<Report> out;
        for (const Report& r : reports())
            if (r.label == label) out.push_back(r);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Report> m_reports;
};

// Every entry below `dir` (files, directories, links), as sorted relative paths.
inline std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        out.push_back(fs::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

using fakes::has_temp_files;

// The installation alone, as the play runs it (main/prepare_game.cpp): under the data root's lock,
// the directories prepared, the documents fetched, then every file's step in one batch.
inline Result<InstallResult> install(const HttpClient& client, const Endpoints& endpoints, const Platform& platform,
                                     const fs::path& root, EventSink& events) {
    DataRootLock lock = TRY(DataRootLock::acquire(root));
    TRY_VOID(prepare_install_dirs(root));
    const InstallContext ctx{client, endpoints, platform, game_dir(root), events};
    std::unique_ptr<GameInstall> game = TRY(GameInstall::fetch_documents(ctx));
    TRY_VOID(run_download_batch(client, game->steps(), ctx.max_transfers));
    return game->result();
}

}  // namespace torvane::testing
