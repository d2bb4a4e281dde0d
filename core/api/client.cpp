/*
 * Finds the running desktop application through its control file and sends it API requests over
 * loopback. Connecting reads the file, checks the process it names, pings without the token and
 * then again with it; connect_within returns a Client only when all of that succeeded. The
 * Client's requests then go through send, which returns the parsed JSON or throws the error that
 * api_error builds from the refusal. A failed connection is an empty optional, while a failed
 * request is an exception.
 */
#include "core/api/client.hpp"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

#include <spdlog/spdlog.h>

#include "core/ai/agent.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/net/http.hpp"
#include "core/platform/fd.hpp"
#include "core/platform/files.hpp"
#include "core/tools/tools.hpp"

namespace fs = std::filesystem;

namespace api {

namespace {

// control.json is a few dozen bytes; a ping answer not much more. Job lists and tool results
// are larger but still bounded: a peer that sends more is not the desktop application.
constexpr std::size_t CONTROL_MAX = 64 * 1024;
constexpr std::uint64_t PING_MAX = 64 * 1024;
constexpr std::uint64_t ANSWER_MAX = 64ull * 1024 * 1024;

// A missing file and one that fails the ownership or privacy conditions look the same to the
// caller; control_refusal is what tells the user the reason.
std::optional<std::string> read_own_file(const fs::path& path) {
    try {
        return platform::read_regular(path, CONTROL_MAX, {.no_follow = true, .own = true, .private_only = true});
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The program a process runs, by the name of its executable.
bool runs_desktop(std::uint32_t pid) noexcept {
    std::error_code ec;
    // The link names the executable really running, unlike the command line, which a process can
    // set as it likes. If it cannot be read, the process does not count as the desktop
    // application.
    auto exe = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
    if (ec) return false;
    auto name = exe.filename().string();
    // A program replaced on disk while it runs is still the same program.
    constexpr std::string_view DELETED = " (deleted)";
    if (name.ends_with(DELETED)) name.resize(name.size() - DELETED.size());
    return name == DESKTOP_PROGRAM;
}

// A proxy configured for ordinary traffic must not receive these loopback requests, since they
// carry the token.
std::shared_ptr<const http::Client> direct_client() {
    http::Options options;
    options.no_proxy_at_all = true;
    return std::make_shared<const http::Client>(options);
}

}  // namespace

bool is_desktop(std::uint32_t pid) noexcept {
    try {
        return pid != 0 && tools::alive(pid) && runs_desktop(pid);
    } catch (...) {
        return false;
    }
}

std::optional<ControlInfo> read_control(const fs::path& control) noexcept {
    try {
        auto text = read_own_file(control);
        if (!text) return std::nullopt;
        auto value = json::parse(*text);
        if (!value.is_object()) return std::nullopt;
        const auto* port = json::at(value, {"port"});
        const auto* token = json::at(value, {"token"});
        const auto* pid = json::at(value, {"pid"});
        // Negative and fractional numbers are refused here, before the conversions below could
        // distort them.
        if (!port || !token || !pid || !port->is_number_unsigned() || !token->is_string() || !pid->is_number_unsigned())
            return std::nullopt;
        auto p = port->get<std::uint64_t>();
        auto id = pid->get<std::uint64_t>();
        // The ranges are checked before narrowing: a port of 65536 would otherwise turn into 0.
        // Port 0 itself passes here and is turned down by connect_within.
        if (p > 65535 || id > 0xFFFFFFFFull) return std::nullopt;
        return ControlInfo{static_cast<std::uint16_t>(p), token->get<std::string>(), static_cast<std::uint32_t>(id)};
    } catch (...) {
        return std::nullopt;
    }
}

// Gives the message for a file that must not be used. An empty result is no approval: it also
// stands for a missing file and for a check that failed.
std::optional<std::string> control_refusal(const fs::path& control) noexcept {
    try {
        auto owner = platform::entry_owner(control);
        if (!owner) return std::nullopt;
        std::error_code ec;
        // A link is judged as a link, even when it leads to a regular file of the user's own.
        const bool regular = fs::symlink_status(control, ec).type() == fs::file_type::regular;
        if (!regular || owner->uid != ::geteuid())
            return i18n::text("拒绝连接：control.json 不是你自己的普通文件，不会把里面的令牌发出去");
        // The mask picks the read and write bits of group and others: 0644 leaves 044 and is
        // refused, 0600 leaves 0 and passes. Execute bits are ignored.
        if ((owner->mode & 066) != 0)
            return i18n::fill("拒绝连接：control.json 别的用户也能读写（权限 {mode}），不会把里面的令牌发出去",
                              {{"mode", fmt::format("{:04o}", owner->mode & 07777)}});
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// The limit holds for each of the two pings, so an attempt can last about twice as long.
std::optional<Client> Client::connect_within(const fs::path& control, std::chrono::milliseconds limit) noexcept {
    try {
        auto info = read_control(control);
        if (!info || info->port == 0) return std::nullopt;
        // The token goes only to the program that wrote it: a stale file may name a port that
        // another program has taken since, and a file may name a pid that is not ours.
        if (!is_desktop(info->pid)) return std::nullopt;
        auto base = "http://127.0.0.1:" + std::to_string(info->port);
        auto requester = direct_client();
        http::Request ping;
        ping.url = base + "/v1/ping";
        ping.timeout = limit;
        // A redirect could carry the request, and later the token, to some other address.
        ping.follow_redirects = false;
        ping.max_body = PING_MAX;
        auto answer = requester->send(ping);
        if (answer.status < 200 || answer.status > 299) return std::nullopt;
        auto value = json::parse(answer.body);
        if (json::string_at(value, {"app"}) != "klipso") return std::nullopt;
        const auto* pid = json::at(value, {"pid"});
        // The answering server must report the pid from the file; another instance that has taken
        // the port reports a different one.
        if (!pid || !pid->is_number_unsigned() || pid->get<std::uint64_t>() != info->pid) return std::nullopt;
        // Now that the server has shown who it is, the token may go: a stale one is refused,
        // and a desktop application that would refuse every request is as good as absent.
        ping.headers.push_back({"authorization", "Bearer " + info->token, true});
        // The same request goes out again with only the header added, so the time limit, size cap
        // and redirect rule still hold.
        answer = requester->send(ping);
        if (answer.status < 200 || answer.status > 299) return std::nullopt;
        return Client(std::move(base), std::move(info->token), info->pid, std::move(requester));
    } catch (const std::exception& e) {
        SPDLOG_DEBUG("desktop application not reached: {}", e.what());
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Client> Client::connect(const fs::path& control) noexcept {
    return connect_within(control, std::chrono::milliseconds(800));
}

// Tries again only while the process named in the file is alive: a busy application gets more
// time, and an absent one costs no further waiting.
std::optional<Client> Client::connect_patient(const fs::path& control,
                                              std::array<std::chrono::milliseconds, 3> limits) noexcept {
    for (std::size_t i = 0; i < limits.size(); ++i) {
        if (auto client = connect_within(control, limits[i])) return client;
        if (i + 1 == limits.size()) break;
        // The file is read anew because a restarted application may have written another port and
        // pid. The next attempt does the full identity check, so being alive is enough here.
        auto info = read_control(control);
        if (!info || !tools::alive(info->pid)) return std::nullopt;
        SPDLOG_INFO("桌面端（进程 {}）{}ms 没回话，再问一次", info->pid, limits[i].count());
    }
    return std::nullopt;
}

json::Value Client::send(std::string_view method, std::string_view path, const json::Value* body) const {
    http::Request request;
    request.method = std::string(method);
    request.url = base_ + std::string(path);
    request.follow_redirects = false;
    request.max_body = ANSWER_MAX;
    request.headers.push_back({"authorization", "Bearer " + token_, true});
    request.headers.push_back({std::string(LANG_HEADER), std::string(i18n::current().code())});
    if (body) {
        request.headers.push_back({"content-type", "application/json"});
        request.body = json::dump(*body);
    }
    auto answer = requester_->send(request);
    // Starts as an empty object, so that api_error finds no fields in an unparsable refusal and
    // uses its general message. A successful answer that is not JSON returns this empty object.
    json::Value value = json::Value::object();
    try {
        value = json::parse(answer.body);
    } catch (...) {
        // Framework refusals are plain text; the status alone says the call failed.
    }
    if (answer.status >= 200 && answer.status <= 299) return value;
    std::rethrow_exception(api_error(value));
}

json::Value Client::get(std::string_view path) const { return send("GET", path, nullptr); }

json::Value Client::post(std::string_view path, const json::Value& body) const { return send("POST", path, &body); }

json::Value Client::jobs() const { return get("/v1/jobs"); }

// The answer's content is dropped; a refused action still surfaces as the exception from send.
void Client::job_action(std::uint64_t id, model::JobAction action) const {
    json::Value body = json::Value::object();
    body["action"] = std::string(model::to_str(action));
    (void)post("/v1/jobs/" + std::to_string(id) + "/action", body);
}

json::Value Client::call(std::string_view client, std::string_view tool, const json::Value& args) const {
    json::Value body = json::Value::object();
    body["client"] = std::string(client);
    body["tool"] = std::string(tool);
    body["args"] = args;
    return post("/v1/call", body);
}

// Returns the exception instead of throwing it. A readable "fail" takes precedence, then "code",
// then the bare message.
std::exception_ptr api_error(const json::Value& body) {
    std::string message;
    if (auto text = json::string_at(body, {"error"})) message = *text;
    else message = i18n::text("请求失败");
    if (const auto* fail = json::at(body, {"fail"})) {
        std::optional<errors::Failure> failure;
        try {
            failure = errors::read_failure(json::Reader(*fail));
        } catch (...) {
        }
        if (failure) {
            // The code here is split from the message text, not taken from the "code" field.
            // "FAILED" gives a plain FailureError; any other code is kept beside the failure in a
            // Tagged.
            auto [code, text] = agent::split_error(message);
            if (code == "FAILED") return std::make_exception_ptr(errors::FailureError(*failure));
            return std::make_exception_ptr(errors::Tagged(*failure, code));
        }
    }
    if (auto code = json::string_at(body, {"code"})) return errors::coded(*code, message);
    return std::make_exception_ptr(errors::Error(message));
}

}  // namespace api
