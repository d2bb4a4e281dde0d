// The client with which local programs (the command-line program, the MCP server, the
// native-messaging host) reach a running desktop application's control API, and the discovery
// record control.json that tells them where it listens. Nothing of the server shows here.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/model/model.hpp"

namespace http {
class Client;
}

namespace api {

// The request header that names the caller's language ("en", "zh-CN", …): the texts of the
// answer are rendered in it; without it, in the desktop application's own.
inline constexpr std::string_view LANG_HEADER = "x-klipso-lang";

// control.json: where the desktop application's control API listens and which token it wants.
struct ControlInfo {
    std::uint16_t port = 0;
    std::string token;
    std::uint32_t pid = 0;
};

// The record of control.json, or none when it is not there, is not a regular file of this
// user (a link is not followed), or does not read as {port, token, pid}.
[[nodiscard]] std::optional<ControlInfo> read_control(const std::filesystem::path& control) noexcept;

// Why a control.json that is there is not taken for the desktop application's (its token is
// never sent): others may read or write it, it is no regular file of this user, or it is a
// link; none when it is missing or may be read.
[[nodiscard]] std::optional<std::string> control_refusal(const std::filesystem::path& control) noexcept;

// Whether the process lives and runs the desktop application's program.
[[nodiscard]] bool is_desktop(std::uint32_t pid) noexcept;

// The client of a running desktop application. It sends the token only to a server that has
// shown, without it, that it is the desktop application named by control.json; requests go
// straight to loopback, never through a proxy. Answers are read with a size and depth cap.
class Client {
public:
    // One attempt within the time limit; none when the desktop application is not there.
    [[nodiscard]] static std::optional<Client> connect_within(const std::filesystem::path& control,
                                                              std::chrono::milliseconds limit) noexcept;
    // One attempt within 800 ms.
    [[nodiscard]] static std::optional<Client> connect(const std::filesystem::path& control) noexcept;
    // Up to three attempts with growing limits; the later ones only while the process that
    // control.json names lives (a busy desktop application gets about 6.8 s in all).
    [[nodiscard]] static std::optional<Client> connect_patient(
        const std::filesystem::path& control,
        std::array<std::chrono::milliseconds, 3> limits = {std::chrono::milliseconds(800),
                                                           std::chrono::milliseconds(2000),
                                                           std::chrono::milliseconds(4000)}) noexcept;

    // The answer's JSON; throws the transport's error or `api_error` of a failure answer.
    // None of them has a time limit: waiting for a job takes as long as the job.
    [[nodiscard]] json::Value get(std::string_view path) const;
    [[nodiscard]] json::Value post(std::string_view path, const json::Value& body) const;
    // GET /v1/jobs: the array of jobs.
    [[nodiscard]] json::Value jobs() const;
    void job_action(std::uint64_t id, model::JobAction action) const;
    // POST /v1/call: one AI tool call, `client` naming the caller in the call log.
    [[nodiscard]] json::Value call(std::string_view client, std::string_view tool, const json::Value& args) const;

    [[nodiscard]] const std::string& base() const noexcept { return base_; }
    [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }

private:
    Client(std::string base, std::string token, std::uint32_t pid, std::shared_ptr<const http::Client> requester)
        : base_(std::move(base)), token_(std::move(token)), pid_(pid), requester_(std::move(requester)) {}
    [[nodiscard]] json::Value send(std::string_view method, std::string_view path, const json::Value* body) const;

    std::string base_;
    std::string token_;
    std::uint32_t pid_ = 0;
    std::shared_ptr<const http::Client> requester_;
};

// The error of a failure answer {"error", "fail", "code"}, so that a failure seen through the
// desktop application reads like one seen in-process: the failure itself, a tagged failure,
// a coded error, or a plain one ("请求失败" when the body says nothing).
[[nodiscard]] std::exception_ptr api_error(const json::Value& body);

// The name of the desktop application's program, which the client checks before trusting a
// server with the token.
inline constexpr std::string_view DESKTOP_PROGRAM = "klipso_desktop";

}  // namespace api
