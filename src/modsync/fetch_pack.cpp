#include "modsync/fetch_pack.h"

#include "core/fetch_document.h"

namespace torvane {

Result<Pack> fetch_pack(const HttpClient& client, const Endpoints& endpoints, PackFetchStage* failed_at) {
    const std::string url = endpoints.pack_url();
    auto fail = [&](PackFetchStage stage, Error e) {
        if (failed_at) *failed_at = stage;
        return e;
    };
    BodyCollector sink(client.options().max_body_bytes);
    Result<long> transfer = client.stream(HttpRequest::get(url), sink);
    if (!sink.status()) {
        return fail(PackFetchStage::Request, transfer ? Error("error sending request for url (" + url + "): no response")
                                                      : transfer.error());
    }
    // An error status wins over a body that broke off after it.
    if (auto status = check_status(*sink.status(), url); !status) return fail(PackFetchStage::Request, status.error());
    if (!transfer) return fail(PackFetchStage::Body, transfer.error());
    auto json = parse_json(sink.body());
    if (!json) return fail(PackFetchStage::Body, decoding_error(url, std::move(json).error()));
    auto pack = Pack::from_json(*json);
    if (!pack) return fail(PackFetchStage::Body, decoding_error(url, std::move(pack).error()));
    return pack;
}

}  // namespace torvane
