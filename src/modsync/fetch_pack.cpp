#include "modsync/fetch_pack.h"

#include "core/fetch_document.h"

namespace torvane {

namespace {

// Collects the manifest and remembers whether an answer arrived, so a failure can be placed
// before or after the status line.
class ManifestSink : public BodySink {
public:
    explicit ManifestSink(uint64_t limit) : m_limit(limit) {}

    Result<void> on_head(long status, std::optional<uint64_t> length) override {
        m_status = status;
        if (length && *length > m_limit) return Error("response body too large");
        return ok();
    }
    Result<void> on_data(std::string_view chunk) override {
        if (m_body.size() + chunk.size() > m_limit) return Error("response body too large");
        m_body.append(chunk);
        return ok();
    }

    std::optional<long> status() const { return m_status; }
    const std::string& body() const { return m_body; }

private:
    uint64_t m_limit;
    std::optional<long> m_status;
    std::string m_body;
};

}  // namespace

Result<Pack> fetch_pack(const HttpClient& client, const Endpoints& endpoints, PackFetchStage* failed_at) {
    const std::string url = endpoints.pack_url();
    auto fail = [&](PackFetchStage stage, Error e) {
        if (failed_at) *failed_at = stage;
        return e;
    };
    ManifestSink sink(client.options().max_body_bytes);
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
