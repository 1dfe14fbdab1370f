/*
 * Downloads a JSON document and, when trust is enforced, hands it on only after its detached
 * signature and signed contents have been checked. fetch_signed_json gets the body and passes
 * those exact bytes to verify_document, which fetches the signature, picks the key it names,
 * verifies the bytes, and only then parses them to judge kind, sequence and expiry. The caller's
 * check comes next and the sequence record last, so a failure at an earlier step leaves the record
 * as it was. Without enforcement the document goes straight to fetch_json.
 */
#include "trust/signed_document.h"

#include <cstdio>

#include "core/fetch_document.h"
#include "core/sha256.h"
#include "trust/document_sequences.h"
#include "trust/minisign.h"

namespace torvane {
namespace {

// A signature file is a few hundred bytes; anything much longer is not one.
constexpr uint64_t MAX_SIGNATURE_BYTES = 16 << 10;

// Reads exactly n decimal digits at `at` and fails rather than reading past the end, so callers
// may try it before they know the length. No sign or space is accepted: "+1" is not two digits. On
// failure `out` may hold a partial value, or none at all, and must not be used.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Why a signed document is not the one asked for (its "kind", or for an app its "id"), naming
// both; nothing when it is.
std::optional<std::string> kind_mismatch(const Json& json, const ExpectedDocument& expected) {
    // A body that is valid JSON but not an object, such as an array, ends up in the same refusal
    // as an object without a kind.
    const auto kind = json.is_object() ? json.find("kind") : json.end();
    if (kind == json.end() || !kind->is_string()) {
        return "document sans type « kind » (attendu : « " + expected.kind + " »)";
    }
    const std::string& named = kind->get_ref<const std::string&>();
    if (named != expected.kind) return "document de type « " + named + " » au lieu de « " + expected.kind + " »";
    // Only app manifests are told apart by id; for other kinds the kind alone settles the match
    // and app_id is not looked at.
    if (expected.kind != "app") return std::nullopt;
    const auto id = json.find("id");
    if (id == json.end() || !id->is_string()) {
        return "manifeste d'application sans « id » (attendu : « " + expected.app_id + " »)";
    }
    if (id->get_ref<const std::string&>() != expected.app_id) {
        return "manifeste de l'application « " + id->get<std::string>() + " » au lieu de « " + expected.app_id + " »";
    }
    return std::nullopt;
}

}  // namespace

Result<std::time_t> parse_rfc3339(std::string_view s) {
    const Error bad("date illisible (RFC 3339 attendu, par exemple 2027-01-31T12:00:00Z) : « " + std::string(s) + " »");
    int year, month, day, hour, minute, second;
    // The length test comes before the first direct index: 19 characters cover everything up to
    // the seconds, so s[4] to s[16] exist once it passes.
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return bad;
    }
    size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // A fraction needs at least one digit, so "12:00:00.Z" fails. Its value is dropped:
        // 12:00:00.250 counts as 12:00:00.
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return bad;
    }
    long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59) {
            return bad;
        }
        // The offset is how far local time runs ahead of UTC, hence the subtraction at the end:
        // 13:30:00+01:30 gives 5400 seconds, and 13:30 less 5400 seconds is 12:00 UTC.
        offset = (s[i] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
        i += 6;
    } else {
        return bad;
    }
    if (i != s.size()) return bad;
    static const int month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Second 60 is let through for leap seconds; timegm carries it into the next minute.
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || hour > 23 || minute > 59 || second > 60) {
        return bad;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return timegm(&tm) - offset;
}

Result<std::optional<SignedBy>> verify_document(const HttpClient& client, const DocumentTrust& trust,
                                                const std::string& url, std::string_view body,
                                                const ExpectedDocument& expected, const DocumentCheck& check) {
    if (!trust.enforced()) return std::optional<SignedBy>();
    const Log& log = client.options().log;
    // Builds, logs and returns a refusal in one step, so each early return below leaves a trace in
    // the support log. A cause, when there is one, is chained under the message.
    auto refuse = [&](const std::string& reason, std::optional<Error> cause = std::nullopt) {
        std::string message = expected.name + " refusé : " + reason + " (" + url + ")";
        Error e = cause ? Error(message, std::move(*cause)) : Error(message);
        log.error("signature", e);
        return e;
    };
    if (trust.keys->error()) return refuse("clés de confiance illisibles", *trust.keys->error());

    const std::string sig_url = url + ".minisig";
    BodyCollector sink(MAX_SIGNATURE_BYTES);
    Result<long> transfer = client.stream(HttpRequest::get(sig_url), sink);
    // The status is looked at before the transfer's own result: without a status no response
    // arrived, while a 404 whose body then failed to transfer still counts as an absent signature.
    if (!sink.status()) {
        return refuse("signature inaccessible",
                      transfer ? Error("error sending request for url (" + sig_url + "): no response") : transfer.error());
    }
    if (*sink.status() == 404 || *sink.status() == 410) {
        return refuse("signature absente (" + sig_url + " : HTTP " + std::to_string(*sink.status()) + ")");
    }
    if (auto status = check_status(*sink.status(), sig_url); !status) return refuse("signature inaccessible", status.error());
    if (!transfer) return refuse("signature inaccessible", transfer.error());
    const std::string& signature = sink.body();

    auto key_id = minisign::signature_key_id(signature);
    if (!key_id) return refuse(key_id.error().chain());
    const std::string id_hex = minisign::key_id_hex(*key_id);
    // The key id read from the signature is only a claim that selects which key to try.
    // Verification then runs against that single key, so a signature cannot pass by matching a
    // different trusted one.
    const TrustedKey* known = trust.keys->find(*key_id);
    if (known == nullptr) return refuse("signé par une clé inconnue (" + id_hex + ")");
    if (known->status == KeyStatus::Revoked) return refuse("signé par une clé révoquée (" + id_hex + ")");
    auto verified = minisign::verify(body, signature, std::span(&known->key, 1));
    if (!verified) return refuse("signature invalide (clé " + id_hex + ")", std::move(verified).error());

    auto json = parse_json(body);
    if (!json) {
        Error e = decoding_error(url, std::move(json).error());
        log.error("signature", e);
        return e;
    }
    if (auto kind = kind_mismatch(*json, expected)) return refuse(*kind + " (clé " + id_hex + ")");
    const Json* seq = json->is_object() && json->contains("sequence") ? &(*json)["sequence"] : nullptr;
    // Negative numbers, fractions and strings are not unsigned integers, so -6 or "6" is refused
    // here before get<uint64_t> could convert it.
    if (seq == nullptr || !seq->is_number_unsigned()) {
        return refuse("numéro de séquence absent ou invalide (clé " + id_hex + ")");
    }
    const uint64_t sequence = seq->get<uint64_t>();
    if (json->contains("expires")) {
        const Json& expires = (*json)["expires"];
        auto when = expires.is_string() ? parse_rfc3339(expires.get<std::string>())
                                        : Result<std::time_t>(Error("« expires » n'est pas un texte"));
        if (!when) return refuse("date d'expiration illisible (clé " + id_hex + ")", std::move(when).error());
        // The expiry instant itself already counts as expired.
        if (std::time(nullptr) >= *when) {
            return refuse("expiré depuis le " + expires.get<std::string>() + " (clé " + id_hex + ", séquence " +
                          std::to_string(sequence) + ")");
        }
    }
    if (check) {
        // This must stay ahead of accept_sequence. If sequence 6 were recorded and then failed to
        // decode, the still usable document at sequence 5 would be refused as older from then on.
        if (auto checked = check(*json); !checked) {
            log.error("signature", checked.error());
            return std::move(checked).error();
        }
    }
    const std::string key = sequence_record_key(expected.kind, expected.app_id, url);
    // The hash goes in with the sequence so that fetching the same document again passes, while
    // different bytes under an already recorded number do not.
    if (auto accepted = accept_sequence(trust.root, key, sequence, sha256_hex(body), log); !accepted) {
        return refuse(accepted.error().message + " (clé " + id_hex + ")", accepted.error().cause ? std::optional<Error>(*accepted.error().cause) : std::nullopt);
    }

    SignedBy by{id_hex, sequence, verified->trusted_comment};
    log.write("signature ok: " + expected.name + " " + url + " signed by key " + id_hex + ", sequence " +
              std::to_string(sequence));
    if (trust.on_verified) trust.on_verified(expected.name, by);
    return std::optional<SignedBy>(std::move(by));
}

Result<Json> fetch_signed_json(const HttpClient& client, const DocumentTrust& trust, const std::string& url,
                               const ExpectedDocument& expected, const DocumentCheck& check,
                               std::optional<SignedBy>* signed_by) {
    if (!trust.enforced()) {
        // Clears whatever the caller's variable held, so an old signer is not taken for this
        // document's.
        if (signed_by) signed_by->reset();
        return fetch_json(client, url);
    }
    HttpResponse response = TRY(client.get(url));
    TRY_VOID(check_status(response.status, url));
    auto by = TRY(verify_document(client, trust, url, response.body, expected, check));
    if (signed_by) *signed_by = std::move(by);
    // Parses the same response body that was verified; fetching it again here could bring
    // different bytes.
    auto json = parse_json(response.body);
    if (!json) return decoding_error(url, std::move(json).error());
    return std::move(*json);
}

}  // namespace torvane
