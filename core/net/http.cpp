#include "core/net/http.hpp"

#include <cctype>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <strings.h>

#include "core/base/text.hpp"

namespace http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    Response response;
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::stop_token stop;
    bool sink_stopped = false;
    bool in_body = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: headers of an earlier hop (redirect, 100-continue) are dropped.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    if (t->sink) {
        if (!(*t->sink)(chunk)) {
            t->sink_stopped = true;
            return 0;
        }
    } else {
        t->response.body.append(chunk);
    }
    return chunk.size();
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t->stop.stop_requested() ? 1 : 0;
}

Error::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: return Error::Kind::Timeout;
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION: return Error::Kind::Connect;
        case CURLE_SEND_ERROR:
        case CURLE_UPLOAD_FAILED: return Error::Kind::Send;
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_WRITE_ERROR: return Error::Kind::Body;
        case CURLE_BAD_CONTENT_ENCODING: return Error::Kind::Decode;
        case CURLE_ABORTED_BY_CALLBACK: return Error::Kind::Cancelled;
        default: return Error::Kind::Other;
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (text::iequals(it->first, name)) return it->second;
    return std::nullopt;
}

json::Value Response::json() const {
    try {
        return json::parse(body);
    } catch (const json::SyntaxError& e) {
        throw Error(Error::Kind::Decode, std::string("error decoding response body: ") + e.what(), url, status);
    }
}

Error::Error(Kind k, std::string message, std::string u, std::optional<int> s)
    : errors::Error(std::move(message)), kind(k), url(std::move(u)), status(s) {}

Client::Client(Options options) : options_(std::move(options)) { global_init(); }

Response Client::send(const Request& request, std::stop_token stop) const {
    return stream(request, {}, std::move(stop));
}

Response Client::stream(const Request& request, const std::function<bool(std::string_view)>& sink,
                        std::stop_token stop) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error(Error::Kind::Other, "cannot create an HTTP transfer", request.url);
    CURL* c = easy.get();
    Transfer t;
    t.sink = sink ? &sink : nullptr;
    t.stop = stop;

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (!options_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (options_.no_proxy_at_all) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    } else {
        const bool https = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
        const auto& proxy = https && options_.https_proxy ? options_.https_proxy : options_.proxy;
        if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
        if (!options_.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, options_.no_proxy.c_str());
    }

    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& h : request.headers) {
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

    if (request.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    const int status = static_cast<int>(code);
    char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    t.response.status = status;
    t.response.url = final_url ? final_url : request.url;

    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.sink_stopped)) {
        auto kind = kind_of(rc);
        // A write or receive error after the headers came is a failure while reading the body.
        if (kind == Error::Kind::Other && status > 0) kind = Error::Kind::Body;
        std::string message = kind == Error::Kind::Cancelled ? "request cancelled" : curl_easy_strerror(rc);
        throw Error(kind, "error sending request for url (" + request.url + "): " + message, request.url,
                    status > 0 ? std::optional<int>(status) : std::nullopt);
    }
    if (request.error_for_status && status >= 400) {
        throw Error(Error::Kind::Status,
                    "HTTP status " + std::to_string(status) + " for url (" + t.response.url + ")", t.response.url,
                    status);
    }
    return std::move(t.response);
}

std::string_view reason_phrase(int status) noexcept {
    namespace beast_http = boost::beast::http;
    const auto known = beast_http::int_to_status(static_cast<unsigned>(status));
    if (status < 0 || known == beast_http::status::unknown) return {};
    const auto phrase = beast_http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

}  // namespace http
