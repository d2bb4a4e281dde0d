/*
 * Runs HTTP exchanges on libcurl, with a new easy handle for each call of `stream`; `send` is
 * `stream` without a sink. A `Transfer` on the stack of `stream` links the request loop to the
 * callbacks, which curl runs inside `curl_easy_perform`: they fill the response, feed the sink and
 * set flags that say why they aborted. Once the loop ends, `throw_failure` reads those flags
 * together with curl's result code, since the code alone cannot tell a chosen stop from a real
 * failure. Redirects are followed by curl itself, or by the loop when cookies or refused hosts
 * must be looked at on each hop.
 */
#include "core/net/http.hpp"

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <strings.h>

#include "core/base/i18n.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace http {

namespace {

// libcurl wants its global setup done once before handles are made. The `Client` constructor calls
// this, and `call_once` makes clients built at the same time on other threads wait until it has
// finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one `stream` call, reached by the callbacks through curl's user pointers. It must stay
// at the same address and outlive each `curl_easy_perform`.
struct Transfer {
    Response response;
    // Points at the caller's function, which outlives the call; null means the body is collected
    // in `response.body`.
    const std::function<bool(std::string_view)>* sink = nullptr;
    std::stop_token stop;
    // Set when `on_head` or the sink returned false, so that the write error this causes is not
    // taken for a failure.
    bool sink_stopped = false;
    bool in_body = false;
    std::uint64_t max_body = 0;
    bool too_large = false;
    CURL* easy = nullptr;
    bool own_redirects = false;  // the bodies of redirects are then dropped here
    const std::function<bool(const Response&)>* on_head = nullptr;
    bool head_seen = false;
    std::chrono::milliseconds stall{0};
    // When `last_now` last changed; the stall limit is measured from here.
    std::chrono::steady_clock::time_point last_move = std::chrono::steady_clock::now();
    curl_off_t last_now = 0;
    bool stalled = false;
};

// Curl hands over one header line per call. "Content-Length: 12" with its line end is stored as
// the name "Content-Length" and the value "12"; the blank line that ends the head has no colon and
// is ignored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    line = text::trim_ascii(line);
    if (line.starts_with("HTTP/")) {
        // A new status line: headers of an earlier hop (redirect, 100-continue) are dropped.
        t->response.headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        auto value = text::trim_ascii(line.substr(colon + 1));
        t->response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    // A return value other than the size received would make curl abort the transfer.
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view chunk(data, size * count);
    if (t->own_redirects) {
        long code = 0;
        char* next = nullptr;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // Curl gives a redirect URL only when there is a Location it was not told to follow. A 302
        // with one has its body swallowed here, while a 300 without one goes on to the caller as
        // the final answer.
        if (code >= 300 && code <= 399 && curl_easy_getinfo(t->easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next)
            return chunk.size();
    }
    if (t->on_head && !t->head_seen) {
        t->head_seen = true;
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // The status is otherwise filled in only after the loop, but `on_head` needs it now. The
        // response's `url` is still empty at this point.
        t->response.status = static_cast<int>(code);
        if (!(*t->on_head)(t->response)) {
            t->sink_stopped = true;
            // Taking fewer bytes than offered makes curl end the transfer with CURLE_WRITE_ERROR.
            return 0;
        }
    }
    if (t->sink) {
        if (!(*t->sink)(chunk)) {
            t->sink_stopped = true;
            return 0;
        }
    } else {
        // Checked before appending, so the kept body never exceeds the limit: with a limit of 1000
        // and 900 bytes held, a chunk of 200 is refused, while one of 100 still fits. A sink gets
        // its chunks without this check.
        if (t->max_body && t->response.body.size() + chunk.size() > t->max_body) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(chunk);
    }
    return chunk.size();
}

// Curl calls this regularly during a transfer, also while no data flows, which is what lets a stop
// request or a stall end a silent connection. A non-zero return aborts with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->stop.stop_requested()) return 1;
    if (t->stall.count() > 0) {
        auto now = std::chrono::steady_clock::now();
        // Compared for difference rather than growth, because the count can start again from zero
        // on a new hop.
        if (dlnow != t->last_now) {
            t->last_now = dlnow;
            t->last_move = now;
        } else if (now - t->last_move > t->stall) {
            t->stalled = true;
            return 1;
        }
    }
    return 0;
}

// Sorts curl's codes into the kinds callers act on. Two results need the flags of `Transfer` as
// well, which `throw_failure` consults: a stall arrives here as Cancelled, and a stop by the sink
// as Body.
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

// The host of an address as curl reads it; empty when it cannot.
std::string host_of(std::string_view url) {
    // Parsing with curl's own URL code keeps the host that is checked the same as the host the
    // transfer would use. An IPv6 host keeps its brackets, as in "[::1]".
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    char* v = nullptr;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK && v) {
        out = v;
        curl_free(v);
    }
    curl_url_cleanup(u);
    return out;
}

// Scheme, host and port of an address, the parts that decide where credentials may go.
std::string origin_of(std::string_view url) {
    CURLU* u = curl_url();
    if (!u) return {};
    std::string out;
    if (curl_url_set(u, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK) {
        for (auto part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
            char* v = nullptr;
            if (curl_url_get(u, part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) == CURLUE_OK && v) {
                out += v;
                curl_free(v);
            }
            out += '|';
        }
    }
    curl_url_cleanup(u);
    return text::ascii_lower(out);
}

struct EasyDeleter {
    void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    // Walking backwards makes the first match the last header received.
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (text::iequals(it->first, name)) return it->second;
    return std::nullopt;
}

json::Value Response::json() const {
    try {
        return json::parse(body);
    } catch (const json::SyntaxError& e) {
        // Turned into this client's own error type, so the caller also learns the address and
        // status of the unreadable answer.
        throw Error(Error::Kind::Decode, std::string("error decoding response body: ") + e.what(), url, status);
    }
}

Error::Error(Kind k, std::string message, std::string u, std::optional<int> s)
    : errors::Error(std::move(message)), kind(k), url(std::move(u)), status(s) {}

std::string plain_text(const Error& error) {
    switch (error.kind) {
    case Error::Kind::Cancelled: return errors::Cancelled().what();
    case Error::Kind::Timeout: return i18n::text("服务器太久没有回应，检查一下网络或代理再试");
    case Error::Kind::Connect:
    case Error::Kind::Send:
    case Error::Kind::Body: return i18n::text("没连上服务器，检查一下网络或代理再试");
    case Error::Kind::Decode: return i18n::text("服务器回的内容读不懂");
    case Error::Kind::Status:
        if (error.status) return i18n::fill("服务器返回了错误 {status}", {{"status", *error.status}});
        // A Status error without a number falls through to the general sentence below.
        break;
    case Error::Kind::Other: break;
    }
    return i18n::text("出了点意外，这次没有完成");
}

Client::Client(Options options) : options_(std::move(options)) { global_init(); }

Response Client::send(const Request& request, std::stop_token stop) const {
    // The empty sink makes `stream` keep the body in the response, up to `max_body`.
    return stream(request, {}, std::move(stop));
}

namespace {

// What stays the same on every hop: protocols, time limits, the proxy and the callbacks.
void set_transfer(CURL* c, const Options& options, const Request& request, Transfer& t) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time limits, which would not suit a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    if (request.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (!options.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    if (options.no_proxy_at_all) {
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    } else {
        const bool https = request.url.size() >= 6 && strncasecmp(request.url.c_str(), "https:", 6) == 0;
        // `https_proxy` counts only when it is set and the address begins with "https:" in any
        // letter case; otherwise `proxy` is used, and with neither set curl falls back to the
        // environment.
        const auto& proxy = https && options.https_proxy ? options.https_proxy : options.proxy;
        if (proxy) curl_easy_setopt(c, CURLOPT_PROXY, proxy->c_str());
        if (!options.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, options.no_proxy.c_str());
    }

    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this line `on_progress` would not run, and
    // neither stop requests nor the stall limit would work.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
}

// The request's headers for one hop to `url`. Credentials the caller chose for one address stay
// with that origin once a redirect has left it; with cookies to choose, each hop gets its own.
std::unique_ptr<curl_slist, ListDeleter> hop_headers(const Request& request, const std::string& url, bool same_origin) {
    std::unique_ptr<curl_slist, ListDeleter> list;
    for (const auto& h : request.headers) {
        // The `cookies` function replaces a Cookie header given by hand, so that two are not sent.
        if (request.cookies && text::iequals(h.name, "cookie")) continue;
        if (!same_origin && (h.sensitive || text::iequals(h.name, "authorization") || text::iequals(h.name, "cookie") ||
                             text::iequals(h.name, "proxy-authorization")))
            continue;
        // Curl reads "Name;" as a header to send with no value, whereas "Name:" with nothing after
        // it would remove the header.
        std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        // The append returns the head of the list, usually the same pointer; releasing it first
        // keeps `reset` from freeing the list it is about to hold.
        list.reset(curl_slist_append(list.release(), line.c_str()));
    }
    if (request.cookies)
        if (auto cookie = request.cookies(url)) list.reset(curl_slist_append(list.release(), ("Cookie: " + *cookie).c_str()));
    return list;
}

// The method of one hop, and the body when it still carries one.
void set_method(CURL* c, const std::string& method, bool with_body, const Request& request) {
    // The handle is reused across hops, so the previous hop's verb and body are cleared first.
    // NOBODY is set for HEAD only after HTTPGET, because HTTPGET switches it off again.
    curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || (with_body && !request.body.empty())) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        // A POST or PUT without content still sets an empty body, so it goes out with a length of
        // zero. Curl does not copy these bytes; `request.body` must stay unchanged until the
        // transfer is over.
        if (with_body && (!request.body.empty() || method == "POST" || method == "PUT")) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }
}

// Throws what the finished transfer failed with, if anything: an answer over the size limit, a
// transfer error (a stall told apart from a cancel), or an error status the caller refuses.
void throw_failure(const Request& request, const Transfer& t, CURLcode rc, long status) {
    const auto known = status > 0 ? std::optional<int>(static_cast<int>(status)) : std::nullopt;
    // Tested first, because this case also reaches here as a write error and would otherwise get
    // the general message.
    if (t.too_large)
        throw Error(Error::Kind::Body,
                    "answer from url (" + request.url + ") is larger than " + std::to_string(request.max_body) +
                        " bytes",
                    request.url, known);
    // A stop by the sink or `on_head` counts as success here, but the status check below still
    // applies to it.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.sink_stopped)) {
        auto kind = kind_of(rc);
        // A write or receive error after the headers came is a failure while reading the body.
        if (kind == Error::Kind::Other && status > 0) kind = Error::Kind::Body;
        std::string message = kind == Error::Kind::Cancelled ? "request cancelled" : curl_easy_strerror(rc);
        // A stall and a cancel both come back as an aborted callback. If a stop was requested as
        // well, the cancel wins.
        if (t.stalled && !t.stop.stop_requested()) {
            kind = Error::Kind::Timeout;
            message = "no data for " + std::to_string(t.stall.count() / 1000) + " s";
        }
        Error error(kind, "error sending request for url (" + request.url + "): " + message, request.url, known);
        error.stalled_in_body = t.stalled && status > 0;
        throw error;
    }
    if (request.error_for_status && status >= 400) {
        throw Error(Error::Kind::Status,
                    "HTTP status " + std::to_string(status) + " for url (" + t.response.url + ")", t.response.url,
                    static_cast<int>(status));
    }
}

}  // namespace

Response Client::stream(const Request& request, const std::function<bool(std::string_view)>& sink,
                        std::stop_token stop) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error(Error::Kind::Other, "cannot create an HTTP transfer", request.url);
    CURL* c = easy.get();
    Transfer t;
    // An empty function becomes null, which `on_body` takes as the order to collect the body.
    t.sink = sink ? &sink : nullptr;
    t.stop = stop;
    t.max_body = request.max_body;
    t.on_head = request.on_head ? &request.on_head : nullptr;
    t.stall = request.stall;
    t.last_move = std::chrono::steady_clock::now();
    set_transfer(c, options_, request, t);

    // With cookies to choose, redirects are followed here so that each hop gets its own; with
    // hosts to refuse, so that each is looked at before anything is sent there.
    const bool own_redirects =
        request.follow_redirects && (static_cast<bool>(request.cookies) || static_cast<bool>(options_.refuse_host));
    if (own_redirects) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    t.easy = c;
    t.own_redirects = own_redirects;
    std::string url = request.url, method = request.method;
    bool with_body = true;
    CURLcode rc = CURLE_OK;
    long status = 0;
    std::unique_ptr<curl_slist, ListDeleter> list;
    bool same_origin = true;
    for (int hop = 0;; ++hop) {
        // Must come before the transfer, as `curl_easy_perform` is what first contacts the host.
        if (options_.refuse_host && options_.refuse_host(host_of(url)))
            throw Error(Error::Kind::Connect, "address is not one this download may reach (" + url + ")", url);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        // Once false, this stays false: after a redirect from A to B and back to A, the last hop
        // still goes without the caller's credentials.
        same_origin = same_origin && (hop == 0 || origin_of(url) == origin_of(request.url));
        // This frees the previous hop's list while the handle still points at it, so the new one
        // has to be set before the next transfer. Curl does not copy the list, which is why it is
        // held outside the loop.
        list = hop_headers(request, url, same_origin);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        set_method(c, method, with_body, request);

        rc = curl_easy_perform(c);
        status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* next = nullptr;
        // Leaves the loop on a failure, a final answer or a 3xx without a target. The redirect URL
        // curl reports is already absolute, even when the Location was relative.
        if (!own_redirects || rc != CURLE_OK || status < 300 || status > 399 ||
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next) != CURLE_OK || !next)
            break;
        // Hops 0 to 10 may be sent, that is ten redirects after the first request, the same limit
        // as MAXREDIRS sets for curl.
        if (hop >= 10) {
            rc = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        // Copied at once, because `next` belongs to the handle and does not outlast the next
        // transfer.
        url = next;
        // As browsers do: 303 turns anything but HEAD into GET, 301 and 302 turn POST into GET.
        if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
            method = "GET";
            with_body = false;
        }
        t.response.body.clear();
        t.head_seen = false;
        // Each hop gets a full stall window of its own, and its byte count starts again from zero.
        t.last_move = std::chrono::steady_clock::now();
        t.last_now = 0;
    }
    char* final_url = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &final_url);
    t.response.status = static_cast<int>(status);
    // Set before `throw_failure`, which names this address in an error about the status.
    t.response.url = final_url ? final_url : request.url;
    throw_failure(request, t, rc, status);
    return std::move(t.response);
}

std::string_view reason_phrase(int status) noexcept {
    namespace beast_http = boost::beast::http;
    const auto known = beast_http::int_to_status(static_cast<unsigned>(status));
    // A negative status turns into a huge unsigned number in the conversion and is refused here.
    // Unknown codes are caught too, since Beast has a placeholder text for them that should not
    // reach the caller.
    if (status < 0 || known == beast_http::status::unknown) return {};
    const auto phrase = beast_http::obsolete_reason(known);
    // The view points at Beast's constant text, so it stays valid after the return.
    return {phrase.data(), phrase.size()};
}

}  // namespace http
