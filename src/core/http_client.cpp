#include "core/http_client.h"

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace torvane {

namespace {

struct Job {
    HttpRequest request;
    std::shared_ptr<BodySink> sink;
    std::promise<Result<long>> done;
    std::function<void(Result<long>)> on_done;  // used instead of the promise when set
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};
    bool head_sent = false;
    std::optional<Error> sink_error;

    ~Job() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (easy != nullptr) curl_easy_cleanup(easy);
    }

    // Reports the final status and length to the sink once; an error is kept for the result.
    bool send_head() {
        if (head_sent) return !sink_error;
        head_sent = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        std::optional<uint64_t> announced;
        if (length >= 0) announced = static_cast<uint64_t>(length);
        if (auto r = sink->on_head(status, announced); !r) {
            sink_error = std::move(r).error();
            return false;
        }
        return true;
    }
};

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* job = static_cast<Job*>(user);
    size_t n = size * count;
    if (!job->send_head()) return CURL_WRITEFUNC_ERROR;
    if (auto r = job->sink->on_data(std::string_view(data, n)); !r) {
        job->sink_error = std::move(r).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

std::string transport_error_text(const Job& job, CURLcode code) {
    std::string detail = job.error_buffer[0] != '\0' ? job.error_buffer : curl_easy_strerror(code);
    // curl gives up on a header over 100 KiB with its out-of-memory code and no text of its own.
    if (code == CURLE_OUT_OF_MEMORY && job.error_buffer[0] == '\0') detail = "answer header too large (" + detail + ")";
    return "error sending request for url (" + job.request.url + "): " + detail;
}

}  // namespace

class HttpClient::Engine {
public:
    explicit Engine(HttpClient::Options options) : m_options(std::move(options)) {}

    Result<void> start() {
        m_multi = curl_multi_init();
        if (m_multi == nullptr) return Error("could not create the transfer engine");
        curl_multi_setopt(m_multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
        m_thread = std::thread([this] { run(); });
        return ok();
    }

    ~Engine() {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        if (m_multi != nullptr) curl_multi_wakeup(m_multi);
        if (m_thread.joinable()) {
            if (m_thread.get_id() == std::this_thread::get_id()) {
                m_thread.detach();
            } else {
                m_thread.join();
            }
        }
        if (m_multi != nullptr) curl_multi_cleanup(m_multi);
    }

    PendingTransfer submit(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                           std::function<void(Result<long>)> on_done = {}) {
        auto job = std::make_unique<Job>();
        job->request = request;
        job->sink = std::move(sink);
        job->on_done = std::move(on_done);
        PendingTransfer future = job->done.get_future();
        if (auto r = configure(*job); !r) {
            complete(*job, std::move(r).error());
            return future;
        }
        {
            std::lock_guard lock(m_mutex);
            if (!m_stopping) {
                m_incoming.push_back(std::move(job));
            }
        }
        if (job) {
            complete(*job, Error("error sending request for url (" + request.url + "): client stopped"));
            return future;
        }
        curl_multi_wakeup(m_multi);
        return future;
    }

    const HttpClient::Options& options() const { return m_options; }

private:
    Result<void> configure(Job& job) {
        job.easy = curl_easy_init();
        if (job.easy == nullptr) return Error("error sending request for url (" + job.request.url + ")");
        CURL* e = job.easy;
        curl_easy_setopt(e, CURLOPT_URL, job.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_USERAGENT, m_options.user_agent.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error_buffer);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, m_options.connect_timeout_seconds);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, m_options.stall_timeout_seconds);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, write_callback);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024L);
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
        if (job.headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.headers);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
        return ok();
    }

    void finish(Job* job, CURLcode code) {
        Result<long> result = 0L;
        if (code == CURLE_OK) {
            job->send_head();
        }
        if (job->sink_error) {
            result = *job->sink_error;
        } else if (code != CURLE_OK) {
            result = Error(transport_error_text(*job, code));
        } else {
            long status = 0;
            curl_easy_getinfo(job->easy, CURLINFO_RESPONSE_CODE, &status);
            result = status;
        }
        complete(*job, std::move(result));
    }

    static void complete(Job& job, Result<long> result) {
        if (job.on_done) {
            job.on_done(std::move(result));
        } else {
            job.done.set_value(std::move(result));
        }
    }

    void run() {
        std::vector<std::unique_ptr<Job>> active;
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (m_stopping) break;
                while (!m_incoming.empty()) {
                    std::unique_ptr<Job> job = std::move(m_incoming.front());
                    m_incoming.pop_front();
                    curl_multi_add_handle(m_multi, job->easy);
                    active.push_back(std::move(job));
                }
            }
            int running = 0;
            curl_multi_perform(m_multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Job* job = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job);
                CURLcode code = msg->data.result;
                curl_multi_remove_handle(m_multi, msg->easy_handle);
                finish(job, code);
                std::erase_if(active, [job](const std::unique_ptr<Job>& j) { return j.get() == job; });
            }
            curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        }
        for (auto& job : active) {
            curl_multi_remove_handle(m_multi, job->easy);
            complete(*job, Error("error sending request for url (" + job->request.url + "): client stopped"));
        }
    }

    HttpClient::Options m_options;
    CURLM* m_multi = nullptr;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::deque<std::unique_ptr<Job>> m_incoming;
    std::thread m_thread;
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
    return m_engine->submit(request, std::move(sink));
}

void HttpClient::start(const HttpRequest& request, std::shared_ptr<BodySink> sink,
                       std::function<void(Result<long>)> done) const {
    m_engine->submit(request, std::move(sink), std::move(done));
}

Result<long> HttpClient::stream(const HttpRequest& request, BodySink& sink) const {
    // The caller keeps the sink alive while we wait, so a non-owning pointer is enough.
    std::shared_ptr<BodySink> borrowed(&sink, [](BodySink*) {});
    return start(request, std::move(borrowed)).get();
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

Result<void> BodyCollector::on_data(std::string_view chunk) {
    if (m_body.size() + chunk.size() > m_limit) return Error("response body too large");
    m_body.append(chunk);
    return ok();
}

Result<void> check_status(long status, std::string_view url) {
    if (status < 400 || status > 599) return ok();
    std::string kind = status < 500 ? "client error" : "server error";
    return Error("HTTP status " + kind + " (" + std::to_string(status) + ") for url (" + std::string(url) + ")");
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
