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
    // A signed manifest is decoded completely before its sequence is recorded; an unsigned one as
    // it comes.
    std::optional<Pack> pack;
    bool undecodable = false;
    auto decode = [&](const Json& json) -> Result<void> {
        auto decoded = Pack::from_json(json);
        if (!decoded) {
            undecodable = true;
            return decoding_error(url, std::move(decoded).error());
        }
        pack = std::move(*decoded);
        return ok();
    };
    // Signed: its paths too, which synchronisation would refuse only after the sequence is spent.
    auto decode_signed = [&](const Json& json) -> Result<void> {
        TRY_VOID(decode(json));
        for (const Mod& mod : pack->mods) {
            if (!mod.path_is_confined()) {
                return Error(std::string(PACK_DOCUMENT) + " refusé : chemin refusé dans le pack (hors du dossier du jeu) : " +
                             mod.shown_path() + " (" + url + ")");
            }
        }
        return ok();
    };
    auto signed_by = verify_document(client, trust, url, sink.body(), pack_document(), decode_signed);
    if (!signed_by) {
        // A signed body that is not JSON, or not a pack, is as unreadable as an unsigned one.
        undecodable = undecodable || signed_by.error().message == decoding_error(url, Error()).message;
        return fail(undecodable ? PackFetchStage::Body : PackFetchStage::Signature, std::move(signed_by).error());
    }
    if (!pack) {
        auto json = parse_json(sink.body());
        if (!json) return fail(PackFetchStage::Body, decoding_error(url, std::move(json).error()));
        if (auto decoded = decode(*json); !decoded) return fail(PackFetchStage::Body, std::move(decoded).error());
    }
    pack->signed_by = std::move(*signed_by);
    pack->bytes = sink.body();
    return std::move(*pack);
}

}  // namespace torvane
