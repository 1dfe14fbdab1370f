#include "modsync/fetch_pack.h"

#include "core/fetch_document.h"

namespace torvane {

Result<Pack> fetch_pack(const HttpClient& client, const Endpoints& endpoints, const DocumentTrust& trust,
                        PackFetchStage* failed_at) {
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
    auto signed_by = verify_document(client, trust, url, sink.body(), PACK_DOCUMENT);
    if (!signed_by) {
        // A signed body that is not JSON is as unreadable as an unsigned one.
        const bool unreadable = signed_by.error().message == decoding_error(url, Error()).message;
        return fail(unreadable ? PackFetchStage::Body : PackFetchStage::Signature, std::move(signed_by).error());
    }
    auto json = parse_json(sink.body());
    if (!json) return fail(PackFetchStage::Body, decoding_error(url, std::move(json).error()));
    auto pack = Pack::from_json(*json);
    if (!pack) return fail(PackFetchStage::Body, decoding_error(url, std::move(pack).error()));
    pack->signed_by = std::move(*signed_by);
    pack->bytes = sink.body();
    return pack;
}

}  // namespace torvane
