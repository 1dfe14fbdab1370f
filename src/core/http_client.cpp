#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "core/download_batch.h"

namespace torvane {

namespace {

// Body bytes an offloaded sink may have waiting before its transfer is paused, and the level
// below which it resumes. With 16 transfers in flight that is at most about 16 × (128 KiB + one
// chunk) in memory while the disk catches up.
constexpr size_t WAITING_HIGH = 128 << 10;
constexpr size_t WAITING_LOW = 32 << 10;
// The largest chunk curl hands over at once; each transfer in flight holds a buffer of this size.
// Larger buffers cost memory (16 × 128 KiB) and save no measurable time on a fast link.
constexpr long CHUNK_BYTES = 64 << 10;
// An offloaded sink whose answer announces at most one chunk (an asset object, a small library)
// is run on the network thread: writing and hashing it there costs less than handing it to a
// worker and back, and a write of that size to the page cache does not hold up the others.
constexpr uint64_t SMALL_BODY_BYTES = CHUNK_BYTES;
// Worker threads that run offloaded sinks (disk writes and digests), and the items a worker
// hands one sink before turning to the next.
constexpr size_t WORKERS = 2;
constexpr size_t TURN_ITEMS = 8;
// Connections kept beside a batch's for the documents fetched while it runs (the Fabric profile,
// the pack manifest, a token renewal).
constexpr size_t DOCUMENT_CONNECTIONS = 4;
// The longest wait before a try that an answer's Retry-After may ask for.
constexpr long MAX_RETRY_AFTER_MS = 30'000;

using Clock = std::chrono::steady_clock;

struct Job : std::enable_shared_from_this<Job> {
    TransferId id = 0;
    HttpRequest request;
    std::shared_ptr<BodySink> sink;
    std::function<void(Result<long>)> on_done;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool https_origin = false;
    // Which try of the request this is (1 for the first), and whether it may be followed by one.
    int attempt = 1;
    int tries = 1;
    bool head_seen = false;  // network thread
    // Headers of the answer being received, from its status line on (the last one after
    // redirects). Network thread.
    std::optional<long> retry_after;
    std::string etag, last_modified, content_range;
    // This try ends to be tried again: its answer had a transient status, or a partial body that
    // does not start where it was asked to. Set at the head, on the network thread; the sink
    // never hears of that answer.
    long retry_status = 0;
    bool wrong_range = false;
    CURLcode code = CURLE_OK;
    bool ended_early = false;  // cancelled, or the client stopped: never tried again
    // The body from `resume_from` on was asked for, valid while the answer still has `validator`
    // (its strong ETag or its Last-Modified): an earlier try delivered the start of it.
    uint64_t resume_from = 0;
    std::string validator;
    bool sink_dirty = false;      // the sink has received a head, in this try or an earlier one
    bool head_delivered = false;  // in this try
    // The queue this transfer runs through (0: none), and whether this try holds one of its slots.
    TransferQueue queue{0, 0};
    bool holds_slot = false;  // network thread

    // Bytes this transfer received (head and body), and once a second while it runs unpaused,
    // that count beside the engine's: the speed floor compares them across the stall window.
    // Network thread.
    uint64_t moved = 0;
    std::deque<std::pair<uint64_t, uint64_t>> speed_samples;
    // The sink runs on the network thread: not offloaded, or a small body (decided at the head).
    bool direct = false;  // network thread
    HttpClient::Engine* engine = nullptr;

    // Delivery to the sink: on the network thread, or on one worker at a time when offloaded.
    std::optional<Error> sink_error;

    // Offloaded sinks: what waits for the worker. Guarded by `mutex`.
    struct Item {
        enum Kind { Head, Data, End };
        Kind kind = Data;
        long status = 0;
        std::optional<uint64_t> length;
        std::string data;
        Result<long> end = 0L;
        bool restart = false;  // Head: the sink forgets an earlier try's answer first
    };
    std::mutex mutex;
    std::deque<Item> waiting;
    size_t waiting_bytes = 0;
    bool scheduled = false;       // in the workers' queue or being run
    bool paused = false;          // the transfer waits for the worker to catch up
    bool resume_asked = false;    // the network thread has been asked to resume it
    std::atomic<bool> refused{false};  // the sink failed: the transfer is to end

    ~Job() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    std::pair<long, std::optional<uint64_t>> head_info() const {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<uint64_t> announced;
        if (length >= 0) announced = static_cast<uint64_t>(length);
        return {status, announced};
    }

    // Forgets what still waits for the worker, the item it may be delivering aside.
    // REQUIRES: mutex held.
    void drop_waiting() {
        for (const Item& item : waiting) waiting_bytes -= item.data.size();
        waiting.clear();
    }

    void deliver_head(long status, std::optional<uint64_t> length, bool restart) {
        if (sink_error) return;
        if (restart) {
            if (auto r = sink->restart(); !r) {
                sink_error = std::move(r).error();
                return;
            }
        }
        if (auto r = sink->on_head(status, length); !r) sink_error = std::move(r).error();
    }

    // GET (and HEAD) only: a POST may have been acted on even when its answer was lost.
    bool idempotent() const { return request.method == "GET" || request.method == "HEAD"; }
    void deliver_data(std::string_view chunk) {
        if (sink_error) return;
        if (auto r = sink->on_data(chunk); !r) sink_error = std::move(r).error();
    }
};

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https:";
    if (url.size() < scheme.size()) return false;
    for (size_t i = 0; i < scheme.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return true;
}

std::string request_error(const Job& job, std::string_view detail) {
    return "error sending request for url (" + job.request.url + "): " + std::string(detail);
}

// The host could not be reached or stopped answering: what passes with time, unlike a refused
// certificate, a refused redirect or a body over its cap.
bool host_unreachable(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return true;
        default:
            return false;
    }
}

// The request never reached the host: even a POST may be sent again.
bool never_sent(CURLcode code) {
    return code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT;
}

// "bytes 100-199/200" starts at 100.
bool content_range_starts_at(std::string_view range, uint64_t offset) {
    constexpr std::string_view unit = "bytes ";
    if (!range.starts_with(unit)) return false;
    range.remove_prefix(unit.size());
    const std::string first(range.substr(0, range.find('-')));
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return false;
    return std::strtoull(first.c_str(), nullptr, 10) == offset;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool name_is(std::string_view name, std::string_view wanted) {
    return name.size() == wanted.size() &&
           std::equal(name.begin(), name.end(), wanted.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

// The wait before try `next` (2 for the first retry): base, 2 × base, 4 × base…, ±25 %.
long backoff_ms(long base, int next) {
    thread_local std::mt19937 random{std::random_device{}()};
    const double scale = std::uniform_real_distribution<double>(0.75, 1.25)(random);
    return static_cast<long>(static_cast<double>(base) * static_cast<double>(1L << std::clamp(next - 2, 0, 16)) * scale);
}

std::string transport_error_text(const Job& job, CURLcode code) {
    if (code == CURLE_UNSUPPORTED_PROTOCOL && job.https_origin) {
        // The request itself was https: only a redirect can have led elsewhere.
        return request_error(job, "redirect from https to a non-https address refused");
    }
    std::string detail = job.error_buffer[0] != '\0' ? job.error_buffer : curl_easy_strerror(code);
    // curl gives up on a header over 100 KiB with its out-of-memory code and no text of its own.
    if (code == CURLE_OUT_OF_MEMORY && job.error_buffer[0] == '\0') detail = "answer header too large (" + detail + ")";
    return request_error(job, detail);
}

}  // namespace

class HttpClient::Engine {
public:
    explicit Engine(HttpClient::Options options) : m_options(std::move(options)) {}

    Result<void> start() {
        m_multi = curl_multi_init();
        if (m_multi == nullptr) return Error("could not create the transfer engine");
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        // One idle connection per transfer slot of a batch, plus the documents fetched beside it,
        // kept for the whole run. Left alone, curl keeps four per transfer *currently* running, so
        // the end of a batch or a lone document between two stages closed connections that the
        // next stage opened again (a TLS handshake each).
        curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, static_cast<long>(default_max_transfers() + DOCUMENT_CONNECTIONS));
        m_thread = std::thread([this] { run(); });
        for (size_t i = 0; i < WORKERS; ++i) m_workers.emplace_back([this] { work(); });
        return ok();
    }

    ~Engine() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        if (m_multi != nullptr) curl_multi_wakeup(m_multi);
        join_or_detach(m_thread);
        // The network thread has ended every transfer; the workers deliver what is left, then end.
        {
            std::lock_guard lock(m_work_mutex);
            m_workers_stopping = true;
        }
        m_work_ready.notify_all();
        for (std::thread& w : m_workers) join_or_detach(w);
        if (m_multi != nullptr) curl_multi_cleanup(m_multi);
    }

    TransferId submit(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                      std::function<void(Result<long>)> on_done, TransferQueue queue = {0, 0}) {
        auto job = std::make_shared<Job>();
        job->id = m_next_id.fetch_add(1) + 1;
        job->queue = queue;
        job->request = request;
        job->sink = std::move(sink);
        job->on_done = std::move(on_done);
        job->https_origin = starts_with_https(request.url);
        job->tries = std::max(1, m_options.tries);
        if (auto r = configure(*job); !r) {
            job->on_done(std::move(r).error());
            return job->id;
        }
        bool accepted = false;
        bool wake = false;
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopping) {
                // The network thread takes every waiting transfer once woken: one wake-up for
                // transfers started together.
                wake = m_incoming.empty();
                m_incoming.push_back(job);
                accepted = true;
            }
        }
        if (!accepted) {
            job->on_done(Error(request_error(*job, "client stopped")));
            return job->id;
        }
        if (wake) curl_multi_wakeup(m_multi);
        return job->id;
    }

    TransferQueue queue(size_t running) { return TransferQueue{m_next_id.fetch_add(1) + 1, std::max<size_t>(1, running)}; }

    void cancel(TransferId id) {
        {
            std::lock_guard lock(m_mutex);
            m_cancelled.push_back(id);
        }
        curl_multi_wakeup(m_multi);
    }

    const HttpClient::Options& options() const { return m_options; }

private:
    static void join_or_detach(std::thread& t) {
        if (!t.joinable()) return;
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }

    // The head, once: where the sink runs is decided here, then the head is delivered or queued.
    // Network thread.
    static void take_head(Job& job) {
        job.head_seen = true;
        auto [status, length] = job.head_info();
        const bool last_try = job.attempt >= job.tries || !job.idempotent();
        if (!last_try && transient_status(status)) {
            job.retry_status = status;
            return;
        }
        // A range the server cannot give: the next try asks for the whole body.
        if (job.resume_from > 0 && status == 416 && !last_try) {
            job.wrong_range = true;
            return;
        }
        const bool partial = job.resume_from > 0 && status == 206;
        if (partial && !content_range_starts_at(job.content_range, job.resume_from)) {
            // Not the rest of what the sink holds: never mixed into it.
            job.wrong_range = true;
            return;
        }
        job.direct = !job.sink->offloaded() || (length && *length <= SMALL_BODY_BYTES);
        // The rest of a body the sink holds the start of: it goes on receiving, no second head.
        if (partial) return;
        // A new answer: it may be resumed later only while it keeps this validator.
        job.validator = job.etag.empty() || job.etag.starts_with("W/") ? job.last_modified : job.etag;
        const bool restart = job.sink_dirty;
        job.sink_dirty = true;
        job.head_delivered = true;
        if (job.direct) {
            job.deliver_head(status, length, restart);
        } else {
            std::lock_guard lock(job.mutex);
            Job::Item head;
            head.kind = Job::Item::Head;
            head.restart = restart;
            head.status = status;
            head.length = length;
            job.waiting.push_back(std::move(head));
        }
    }

    // Reads the headers a retry needs. Network thread.
    static size_t header_callback(char* data, size_t size, size_t count, void* user) {
        auto* job = static_cast<Job*>(user);
        const size_t n = size * count;
        job->moved += n;
        job->engine->m_moved += n;
        std::string_view line = trimmed(std::string_view(data, n));
        if (line.starts_with("HTTP/")) {
            // A new answer (after a redirect, or past a 100 Continue): its headers only.
            job->retry_after.reset();
            job->etag.clear();
            job->last_modified.clear();
            job->content_range.clear();
            return n;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        const std::string_view name = trimmed(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name_is(name, "retry-after")) {
            job->retry_after = retry_after_ms(value);
        } else if (name_is(name, "etag")) {
            job->etag = value;
        } else if (name_is(name, "last-modified")) {
            job->last_modified = value;
        } else if (name_is(name, "content-range")) {
            job->content_range = value;
        }
        return n;
    }

    static size_t write_callback(char* data, size_t size, size_t count, void* user) {
        auto* job = static_cast<Job*>(user);
        size_t n = size * count;
        // Counted when curl hands them over, also when the sink is to take them later.
        job->moved += n;
        job->engine->m_moved += n;
        if (!job->head_seen) take_head(*job);
        // An answer that is to be tried again: its body is not wanted.
        if (job->retry_status != 0 || job->wrong_range) return CURL_WRITEFUNC_ERROR;
        if (job->direct) {
            job->deliver_data(std::string_view(data, n));
            return job->sink_error ? CURL_WRITEFUNC_ERROR : n;
        }
        if (job->refused) return CURL_WRITEFUNC_ERROR;
        std::lock_guard lock(job->mutex);
        if (job->waiting_bytes >= WAITING_HIGH) {
            // curl keeps this chunk and hands it over again once the transfer is resumed.
            job->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        job->waiting.push_back({Job::Item::Data, 0, std::nullopt, std::string(data, n), 0L});
        job->waiting_bytes += n;
        job->engine->schedule(*job);
        return n;
    }

    // REQUIRES: job.mutex held.
    void schedule(Job& job) {
        if (job.scheduled) return;
        job.scheduled = true;
        {
            std::lock_guard lock(m_work_mutex);
            m_work.push_back(job.shared_from_this());
        }
        m_work_ready.notify_one();
    }

private:
    Result<void> configure(Job& job) {
        job.engine = this;
        job.easy = curl_easy_init();
        if (job.easy == nullptr) return Error("error sending request for url (" + job.request.url + ")");
        CURL* e = job.easy;
        curl_easy_setopt(e, CURLOPT_URL, job.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols(job.request.url));
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, m_options.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Waiting for a connection that may carry the transfer as one more HTTP/2 stream: only where
        // the TLS handshake says so at once. On plain http it would queue the transfer behind the
        // whole answer that connection is receiving.
        if (job.https_origin) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error_buffer);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, m_options.connect_timeout_seconds);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, header_callback);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &job);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, CHUNK_BYTES);
#ifdef TORVANE_CA_FILE_FROM_ENV
        // Only a build with the tests: the benchmark's content host has a certificate of a CA it
        // makes. A player's build trusts the system's authorities and nothing else.
        if (const char* ca = std::getenv("TORVANE_CA_FILE"); ca != nullptr && *ca != '\0') {
            curl_easy_setopt(e, CURLOPT_CAINFO, ca);
        }
#endif
        if (job.request.method == "POST") {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            const std::string& body = job.request.body ? *job.request.body : std::string();
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, job.request.body ? job.request.body->c_str() : "");
            // No "Expect: 100-continue" round trip.
            job.headers = curl_slist_append(job.headers, "Expect:");
        } else if (job.request.method != "GET") {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, job.request.method.c_str());
        }
        for (const auto& [name, value] : job.request.headers) {
            job.headers = curl_slist_append(job.headers, (name + ": " + value).c_str());
        }
        if (job.resume_from > 0) {
            job.headers = curl_slist_append(job.headers, ("Range: bytes=" + std::to_string(job.resume_from) + "-").c_str());
            job.headers = curl_slist_append(job.headers, ("If-Range: " + job.validator).c_str());
        }
        if (job.headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.headers);
        return ok();
    }

    // Takes the transfer out of the multi handle and ends it on the sink's thread: here when the
    // sink runs here or its worker has nothing left to deliver, else after what waits for it. A
    // transfer ended early (cancelled, client stopped) drops what still waits for its sink: that
    // would only be written into a temporary that is then removed, delaying the end on a slow disk.
    void finish(const std::shared_ptr<Job>& job, Result<long> transport, bool ended_early = false) {
        job->ended_early = job->ended_early || ended_early;
        // A transfer that never reached the multi handle (client stopped) is not in it: curl
        // answers that removal with success.
        curl_multi_remove_handle(m_multi, job->easy);
        m_active.erase(job->id);
        release_slot(*job);
        // A successful answer without a body: its head only now.
        if (transport && !job->head_seen) take_head(*job);
        if (!job->direct) {
            std::lock_guard lock(job->mutex);
            if (ended_early) job->drop_waiting();
            if (job->scheduled || !job->waiting.empty()) {
                Job::Item item;
                item.kind = Job::Item::End;
                item.end = std::move(transport);
                job->waiting.push_back(std::move(item));
                schedule(*job);
                return;
            }
            // No worker holds the sink any more (it let go under this lock), and none will.
        }
        end(*job, std::move(transport));
    }

    // The speed floor, once a second: a transfer fails as too slow when over the last stall window
    // both it and the engine as a whole moved less than the floor. Transfers that share a slow
    // link are each slow while the link is busy; they fail only once the link itself stalls. A
    // paused transfer (its sink catching up) is not measured.
    void check_speed() {
        const Clock::time_point now = Clock::now();
        if (now < m_next_speed_check) return;
        m_next_speed_check = now + std::chrono::seconds(1);
        const size_t window = static_cast<size_t>(std::max(1L, m_options.stall_timeout_seconds));
        const uint64_t floor = static_cast<uint64_t>(std::max(0L, m_options.min_bytes_per_second)) * window;
        std::vector<std::shared_ptr<Job>> too_slow;
        for (auto& [id, job] : m_active) {
            bool paused = false;
            {
                std::lock_guard lock(job->mutex);
                paused = job->paused;
            }
            if (paused) {
                job->speed_samples.clear();
                continue;
            }
            job->speed_samples.emplace_back(job->moved, m_moved);
            if (job->speed_samples.size() <= window) continue;
            const auto [job_then, engine_then] = job->speed_samples.front();
            job->speed_samples.pop_front();
            if (job->moved - job_then < floor && m_moved - engine_then < floor) too_slow.push_back(job);
        }
        for (const std::shared_ptr<Job>& job : too_slow) {
            Error error(request_error(*job, "Operation too slow. Less than " + std::to_string(m_options.min_bytes_per_second) +
                                                " bytes/sec transferred the last " + std::to_string(window) + " seconds"));
            error.unreachable = true;
            job->code = CURLE_OPERATION_TIMEDOUT;
            finish(job, std::move(error));
        }
    }

    Result<long> transport_result(Job& job, CURLcode code) {
        job.code = code;
        if (code != CURLE_OK) {
            Error error(transport_error_text(job, code));
            error.unreachable = host_unreachable(code);
            return error;
        }
        long status = 0;
        curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    // The one place where a transfer ends (on the thread of its sink): logged, then handed to
    // whoever started it. The easy handle is out of the multi handle by now, so reading its
    // figures here is safe.
    void end(Job& job, Result<long> transport) {
        Result<long> result = job.sink_error ? Result<long>(*job.sink_error) : std::move(transport);
        if (auto cause = retry_cause(job, result); cause && try_again(job, *cause)) return;
        if (job.wrong_range && !job.ended_early) result = Error(request_error(job, "partial answer from another offset"));
        // A sink that holds part of an earlier try's answer when this one brought none forgets
        // it: the caller sees this try alone.
        if (!result && job.sink_dirty && !job.head_delivered) (void)job.sink->restart();
        log_transfer(job, result);
        job.on_done(std::move(result));
    }

    // Why this try is to be followed by another, if it is.
    static std::optional<std::string> retry_cause(const Job& job, const Result<long>& result) {
        if (job.ended_early || job.sink_error || job.attempt >= job.tries) return std::nullopt;
        if (job.retry_status != 0) return "HTTP " + std::to_string(job.retry_status);
        if (job.wrong_range) return std::string("partial answer from another offset");
        if (!result && result.error().unreachable && (job.idempotent() || never_sent(job.code))) {
            return std::string(job.error_buffer[0] != '\0' ? job.error_buffer : curl_easy_strerror(job.code));
        }
        return std::nullopt;
    }

    // Schedules the next try of `job`'s request; false when it cannot be (the client stops).
    // On the sink's thread, once the sink has heard all of this try.
    bool try_again(Job& job, const std::string& cause) {
        auto next = std::make_shared<Job>();
        next->id = job.id;
        next->request = job.request;
        next->sink = job.sink;
        next->on_done = job.on_done;
        next->queue = job.queue;
        next->https_origin = job.https_origin;
        next->attempt = job.attempt + 1;
        next->tries = job.tries;
        next->sink_dirty = job.sink_dirty;
        next->validator = job.wrong_range ? std::string() : job.validator;
        if (next->sink_dirty && !next->validator.empty()) next->resume_from = job.sink->resumable_bytes();
        if (!configure(*next)) return false;
        const long wait_ms = job.retry_after ? *job.retry_after : backoff_ms(m_options.retry_base_ms, next->attempt);
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping) return false;
            m_delayed.emplace(Clock::now() + std::chrono::milliseconds(wait_ms), next);
        }
        if (m_options.log.writes()) {
            std::string line = "http retry " + job.request.method + " " + job.request.url + " (try " +
                               std::to_string(next->attempt) + " of " + std::to_string(next->tries) + " in " +
                               std::to_string(wait_ms) + " ms";
            if (next->resume_from > 0) line += ", from byte " + std::to_string(next->resume_from);
            m_options.log.write(line + "): " + cause);
        }
        curl_multi_wakeup(m_multi);
        return true;
    }

    // Method, address, status, bytes, time: never a header or a body. A success is noted (written
    // with others, see Log::note), a failure written at once.
    void log_transfer(const Job& job, const Result<long>& result) const {
        if (!m_options.log.writes()) return;
        long status = 0;
        curl_off_t bytes = 0, micros = 0;
        curl_easy_getinfo(job.easy, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(job.easy, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
        curl_easy_getinfo(job.easy, CURLINFO_TOTAL_TIME_T, &micros);
        std::string line = transfer_line(job.request.method, job.request.url, status, static_cast<uint64_t>(bytes),
                                         static_cast<uint64_t>(micros / 1000), result ? nullptr : &result.error());
        if (result) {
            m_options.log.note(line);
        } else {
            m_options.log.write(line);
        }
    }

    void run() {
        for (;;) {
            std::vector<TransferId> cancelled;
            std::vector<std::shared_ptr<Job>> resumed;
            std::vector<std::shared_ptr<Job>> dropped;  // cancelled while waiting for their next try
            int wait_ms = 1000;
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) break;
                const Clock::time_point now = Clock::now();
                while (!m_delayed.empty() && m_delayed.begin()->first <= now) {
                    m_incoming.push_back(std::move(m_delayed.begin()->second));
                    m_delayed.erase(m_delayed.begin());
                }
                if (!m_delayed.empty()) {
                    const auto until = std::chrono::ceil<std::chrono::milliseconds>(m_delayed.begin()->first - now);
                    wait_ms = static_cast<int>(std::clamp<int64_t>(until.count(), 1, wait_ms));
                }
                for (std::shared_ptr<Job>& job : m_incoming) admit(std::move(job));
                m_incoming.clear();
                cancelled.swap(m_cancelled);
                resumed.swap(m_resumed);
                std::erase_if(m_delayed, [&](auto& entry) {
                    if (std::find(cancelled.begin(), cancelled.end(), entry.second->id) == cancelled.end()) return false;
                    dropped.push_back(std::move(entry.second));
                    return true;
                });
            }
            for (const std::shared_ptr<Job>& job : dropped) {
                // Its sink is idle: no try of it runs.
                job->ended_early = true;
                end(*job, Error(request_error(*job, "transfer cancelled")));
            }
            for (TransferId id : cancelled) {
                if (std::shared_ptr<Job> queued = take_queued(id)) {
                    // Its sink is idle: it never ran.
                    queued->ended_early = true;
                    end(*queued, Error(request_error(*queued, "transfer cancelled")));
                    continue;
                }
                auto it = m_active.find(id);
                if (it == m_active.end()) continue;  // ended already
                std::shared_ptr<Job> job = it->second;
                finish(job, Error(request_error(*job, "transfer cancelled")), true);
            }
            for (const std::shared_ptr<Job>& job : resumed) {
                {
                    std::lock_guard lock(job->mutex);
                    job->resume_asked = false;
                    if (!job->paused) continue;
                    job->paused = false;
                }
                // A refused transfer is resumed too: its next chunk ends it with the sink's error.
                if (m_active.contains(job->id)) curl_easy_pause(job->easy, CURLPAUSE_CONT);
            }
            // Transfers that end hand their slot to the next of their queue at once, and those are
            // started in the same pass: no slot waits for the poll below.
            do {
                m_admitted = false;
                int running = 0;
                curl_multi_perform(m_multi, &running);
                int queued = 0;
                while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                    if (msg->msg != CURLMSG_DONE) continue;
                    Job* raw = nullptr;
                    curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &raw);
                    std::shared_ptr<Job> job = raw->shared_from_this();
                    finish(job, transport_result(*job, msg->data.result));
                }
            } while (m_admitted);
            check_speed();
            // Idle (or woken at least every second while a worker ends the last transfers): the
            // lines of the transfers that ended go to the log now, in one write.
            if (m_active.empty()) m_options.log.flush();
            curl_multi_poll(m_multi, nullptr, 0, wait_ms, nullptr);
        }
        // Every transfer ends with a result, those not yet taken into the multi handle too: no
        // transfer can be added any more (m_stopping is set), so these are the last.
        for (auto& [id, queue] : m_queues)
            for (std::shared_ptr<Job>& job : queue.waiting) m_active.emplace(job->id, std::move(job));
        m_queues.clear();
        {
            std::lock_guard lock(m_mutex);
            for (std::shared_ptr<Job>& job : m_incoming) m_active.emplace(job->id, std::move(job));
            m_incoming.clear();
            for (auto& [due, job] : m_delayed) m_active.emplace(job->id, std::move(job));
            m_delayed.clear();
        }
        while (!m_active.empty()) {
            std::shared_ptr<Job> job = m_active.begin()->second;
            finish(job, Error(request_error(*job, "client stopped")), true);
        }
    }

    // Puts a transfer into the multi handle, or at the back of its queue when the queue's slots are
    // all taken. A later try of a transfer that had its turn does not wait for one again (it might
    // wait behind long transfers that came after it): it takes a slot beyond the number. Network
    // thread.
    void admit(std::shared_ptr<Job> job) {
        if (job->queue.id != 0) {
            Queue& queue = m_queues[job->queue.id];
            if (queue.running >= job->queue.running && job->attempt == 1) {
                queue.waiting.push_back(std::move(job));
                return;
            }
            ++queue.running;
            job->holds_slot = true;
        }
        curl_easy_setopt(job->easy, CURLOPT_PRIVATE, job.get());
        curl_multi_add_handle(m_multi, job->easy);
        m_active.emplace(job->id, std::move(job));
        m_admitted = true;
    }

    // A transfer left the multi handle: its slot goes to the next transfer of its queue. Network
    // thread.
    void release_slot(Job& job) {
        if (!job.holds_slot) return;
        job.holds_slot = false;
        auto it = m_queues.find(job.queue.id);
        if (it == m_queues.end()) return;  // the client stops
        Queue& queue = it->second;
        --queue.running;
        if (!queue.waiting.empty()) {
            std::shared_ptr<Job> next = std::move(queue.waiting.front());
            queue.waiting.pop_front();
            admit(std::move(next));
        } else if (queue.running == 0) {
            m_queues.erase(it);
        }
    }

    // Takes a transfer that waits in its queue out of it; null when none waits with that id.
    // Network thread.
    std::shared_ptr<Job> take_queued(TransferId id) {
        for (auto it = m_queues.begin(); it != m_queues.end(); ++it) {
            auto& waiting = it->second.waiting;
            auto found = std::find_if(waiting.begin(), waiting.end(), [&](const auto& job) { return job->id == id; });
            if (found == waiting.end()) continue;
            std::shared_ptr<Job> job = std::move(*found);
            waiting.erase(found);
            if (waiting.empty() && it->second.running == 0) m_queues.erase(it);
            return job;
        }
        return nullptr;
    }

    // Runs offloaded sinks: one worker at a time per transfer, its items in order.
    void work() {
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock lock(m_work_mutex);
                m_work_ready.wait(lock, [&] { return !m_work.empty() || m_workers_stopping; });
                if (m_work.empty()) return;
                job = std::move(m_work.front());
                m_work.pop_front();
            }
            for (size_t taken = 0;; ++taken) {
                Job::Item item;
                {
                    std::lock_guard lock(job->mutex);
                    if (job->waiting.empty()) {
                        job->scheduled = false;
                        break;
                    }
                    if (taken == TURN_ITEMS) {
                        // Still scheduled: to the back of the queue, so every transfer gets its turn.
                        std::lock_guard work_lock(m_work_mutex);
                        m_work.push_back(job);
                        m_work_ready.notify_one();
                        break;
                    }
                    item = std::move(job->waiting.front());
                    job->waiting.pop_front();
                }
                switch (item.kind) {
                    case Job::Item::Head:
                        job->deliver_head(item.status, item.length, item.restart);
                        break;
                    case Job::Item::Data:
                        job->deliver_data(item.data);
                        break;
                    case Job::Item::End:
                        end(*job, std::move(item.end));
                        break;
                }
                bool refused = job->sink_error.has_value();
                if (refused) job->refused = true;
                if (item.kind == Job::Item::End) continue;
                std::lock_guard lock(job->mutex);
                job->waiting_bytes -= item.data.size();
                if (job->paused && !job->resume_asked && (refused || job->waiting_bytes <= WAITING_LOW)) {
                    job->resume_asked = true;
                    {
                        std::lock_guard engine_lock(m_mutex);
                        m_resumed.push_back(job);
                    }
                    curl_multi_wakeup(m_multi);
                }
            }
        }
    }

    HttpClient::Options m_options;
    CURLM* m_multi = nullptr;
    std::atomic<TransferId> m_next_id{0};
    std::mutex m_mutex;  // guards the five members below
    bool m_stopping = false;
    std::vector<std::shared_ptr<Job>> m_incoming;
    // Transfers waiting for their next try, by the time it is due.
    std::multimap<Clock::time_point, std::shared_ptr<Job>> m_delayed;
    std::vector<TransferId> m_cancelled;
    std::vector<std::shared_ptr<Job>> m_resumed;
    std::map<TransferId, std::shared_ptr<Job>> m_active;  // network thread
    // The queues with a transfer running or waiting, by id. Network thread.
    struct Queue {
        size_t running = 0;
        std::deque<std::shared_ptr<Job>> waiting;
    };
    std::map<uint64_t, Queue> m_queues;
    bool m_admitted = false;  // a transfer went into the multi handle in this pass; network thread
    uint64_t m_moved = 0;                                 // bytes all transfers received; network thread
    Clock::time_point m_next_speed_check;                 // network thread
    std::thread m_thread;

    std::mutex m_work_mutex;  // guards the two members below
    std::deque<std::shared_ptr<Job>> m_work;
    bool m_workers_stopping = false;
    std::condition_variable m_work_ready;
    std::vector<std::thread> m_workers;
};

Result<HttpClient> HttpClient::create(Options options) {
    static std::once_flag global_init;
    static CURLcode init_code = CURLE_OK;
    std::call_once(global_init, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) return Error(curl_easy_strerror(init_code));
    auto engine = std::make_shared<Engine>(std::move(options));
    TRY_VOID(engine->start());
    return HttpClient(std::move(engine));
}

const HttpClient::Options& HttpClient::options() const { return m_engine->options(); }

PendingTransfer HttpClient::start(const HttpRequest& request, std::shared_ptr<BodySink> sink) const {
    auto promise = std::make_shared<std::promise<Result<long>>>();
    PendingTransfer future = promise->get_future();
    m_engine->submit(request, std::move(sink), [promise](Result<long> r) { promise->set_value(std::move(r)); });
    return future;
}

TransferId HttpClient::start(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                             std::function<void(Result<long>)> done) const {
    return m_engine->submit(request, std::move(sink), std::move(done));
}

TransferId HttpClient::start(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                             std::function<void(Result<long>)> done, const TransferQueue& queue) const {
    return m_engine->submit(request, std::move(sink), std::move(done), queue);
}

TransferQueue HttpClient::queue(size_t running) const { return m_engine->queue(running); }

void HttpClient::cancel(TransferId id) const { m_engine->cancel(id); }

const char* redirect_protocols(std::string_view url) { return starts_with_https(url) ? "https" : "http,https"; }

Result<long> HttpClient::stream(const HttpRequest& request, BodySink& sink) const {
    // The caller keeps the sink alive while we wait, so a non-owning pointer is enough.
    std::shared_ptr<BodySink> borrowed(&sink, [](BodySink*) {});
    if (!m_cancellation) return start(request, std::move(borrowed)).get();
    auto promise = std::make_shared<std::promise<Result<long>>>();
    PendingTransfer result = promise->get_future();
    const TransferId id =
        start(request, std::move(borrowed), [promise](Result<long> r) { promise->set_value(std::move(r)); });
    if (!m_cancellation->add(*this, id)) cancel(id);
    Result<long> done = result.get();
    m_cancellation->remove(id);
    if (!done && m_cancellation->cancelled()) return Error("request cancelled", std::move(done).error());
    return done;
}

HttpClient HttpClient::with_cancellation(std::shared_ptr<Cancellation> cancellation) const {
    HttpClient copy = *this;
    copy.m_cancellation = std::move(cancellation);
    return copy;
}

void Cancellation::cancel() {
    std::vector<std::pair<uint64_t, std::function<void()>>> transfers;
    {
        std::lock_guard lock(m_mutex);
        m_cancelled = true;
        transfers = std::move(m_transfers);
        m_transfers.clear();
    }
    for (auto& [id, end] : transfers) end();
}

bool Cancellation::cancelled() const {
    std::lock_guard lock(m_mutex);
    return m_cancelled;
}

bool Cancellation::add(const HttpClient& client, uint64_t id) {
    std::lock_guard lock(m_mutex);
    if (m_cancelled) return false;
    // The client is copied (without this cancellation): the one that made the request may be gone
    // when cancel() runs.
    HttpClient plain = client;
    plain.m_cancellation.reset();
    m_transfers.emplace_back(id, [plain = std::move(plain), id] { plain.cancel(id); });
    return true;
}

void Cancellation::remove(uint64_t id) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_transfers, [id](const auto& t) { return t.first == id; });
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    BodyCollector sink(m_engine->options().max_body_bytes);
    TRY(stream(request, sink));
    return HttpResponse{sink.status().value_or(0), sink.content_length(), std::move(sink.body())};
}

Result<void> BodyCollector::on_head(long status, std::optional<uint64_t> content_length) {
    m_status = status;
    m_length = content_length;
    if (content_length && *content_length > m_limit) return Error("response body too large");
    return ok();
}

Result<void> BodyCollector::restart() {
    m_status.reset();
    m_length.reset();
    m_body.clear();
    return ok();
}

Result<void> BodyCollector::on_data(std::string_view chunk) {
    if (m_body.size() + chunk.size() > m_limit) return Error("response body too large");
    m_body.append(chunk);
    return ok();
}

long default_retry_base_ms() {
    if (const char* v = std::getenv("TORVANE_RETRY_BASE_MS"); v != nullptr) {
        char* end = nullptr;
        const long ms = std::strtol(v, &end, 10);
        if (end != v && *end == '\0' && ms >= 1 && ms <= 10'000) return ms;
    }
    return 500;
}

bool transient_status(long status) {
    switch (status) {
        case 408:  // request timeout
        case 425:  // too early
        case 429:  // too many requests
        case 500:
        case 502:
        case 503:
        case 504:
            return true;
        default:
            return false;
    }
}

std::optional<long> retry_after_ms(std::string_view value) {
    const std::string text(trimmed(value));
    if (text.empty()) return std::nullopt;
    if (text.find_first_not_of("0123456789") == std::string::npos) {
        if (text.size() > 6) return MAX_RETRY_AFTER_MS;
        return std::min(std::strtol(text.c_str(), nullptr, 10) * 1000, MAX_RETRY_AFTER_MS);
    }
    const time_t when = curl_getdate(text.c_str(), nullptr);
    if (when == -1) return std::nullopt;
    const double seconds = std::difftime(when, std::time(nullptr));
    return std::clamp(static_cast<long>(seconds * 1000), 0L, MAX_RETRY_AFTER_MS);
}

Result<void> check_status(long status, std::string_view url) {
    if (status < 400 || status > 599) return ok();
    std::string kind = status < 500 ? "client error" : "server error";
    Error error("HTTP status " + kind + " (" + std::to_string(status) + ") for url (" + std::string(url) + ")");
    error.http_status = status;
    return error;
}

std::string form_encode_component(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

HttpRequest HttpRequest::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string body;
    for (const auto& [k, v] : pairs) {
        if (!body.empty()) body += '&';
        body += form_encode_component(k);
        body += '=';
        body += form_encode_component(v);
    }
    HttpRequest r{"POST", std::move(url), {}, std::move(body)};
    r.header("Content-Type", "application/x-www-form-urlencoded");
    return r;
}

HttpRequest HttpRequest::post_json(std::string url, std::string json_text) {
    HttpRequest r{"POST", std::move(url), {}, std::move(json_text)};
    r.header("Content-Type", "application/json");
    return r;
}

}  // namespace torvane
