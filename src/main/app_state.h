#pragma once

#include <memory>

#include "auth/account.h"
#include "core/endpoints.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/paths.h"
#include "core/running_entries.h"
#include "core/start_records.h"
#include "trust/signed_document.h"

namespace torvane {

// The one shared state of the windowed launcher, owned by the shell for the life of the process
// and handed by reference to every command.
struct AppState {
    HttpClient client;
    std::shared_ptr<RunningEntries> running_entries = std::make_shared<RunningEntries>();
    AccountSlot account;
    // The last start of each entry, for its crash report.
    std::shared_ptr<StartRecords> starts = std::make_shared<StartRecords>();
    Platform platform = Platform::host();
    Endpoints endpoints = Endpoints::from_env();
    // The support log, the one the client writes its transfers to (set up by the program's entry).
    Log log;

    explicit AppState(HttpClient c) : client(std::move(c)), log(client.options().log) {}

    // What the published documents are checked against: the build's keys, the sequences seen
    // under the data root.
    DocumentTrust document_trust() const { return DocumentTrust{.root = data_root(platform)}; }
};

}  // namespace torvane
