// The one client of the user's language model: an OpenAI-compatible chat-completions endpoint
// named in the settings. Builds request bodies, sends one chat over the shared HTTP client,
// reads the reply text and its token counts, and words every failure for the user. Keeps no
// state: each call takes an `Llm` built afresh from the settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/json.hpp"
#include "core/net/http.hpp"

namespace config {
struct Settings;
}

namespace llm {

// The model endpoint as the user typed it, each field trimmed.
struct Llm {
    std::string base;
    std::string model;
    std::string key;  // may be empty; never logged (see `describe`)

    // None when the address or the model name is blank.
    [[nodiscard]] static std::optional<Llm> from_settings(const config::Settings& settings);
    // The chat-completions address: the base without trailing "/", then "/chat/completions"
    // unless it already ends so.
    [[nodiscard]] std::string endpoint() const;
    // The endpoint's host; the base itself when the endpoint has none.
    [[nodiscard]] std::string host() const;
    // DeepSeek's API takes a reasoning effort that other servers refuse.
    [[nodiscard]] bool is_deepseek() const;
};

// The endpoint for logs and debugging, its key masked whatever its length.
[[nodiscard]] std::string describe(const Llm& llm);

// One piece of the user message.
struct Text {
    std::string text;
};
struct ImagePath {
    std::filesystem::path path;  // read when the request is built
};
struct ImageData {
    std::string media_type;  // "image/png"
    std::string bytes;
};
using Part = std::variant<Text, ImagePath, ImageData>;

// One request.
struct Chat {
    std::string system;
    std::vector<Part> parts;
    std::chrono::milliseconds timeout{180'000};  // the whole exchange
    bool json = false;       // ask for a JSON object back
    bool reasoning = false;  // let the model reason: no "temperature", DeepSeek's effort "low"
};

// Token counts of one reply; a count the server does not give as a whole number >= 0 is 0.
struct Usage {
    std::uint64_t prompt = 0;
    std::uint64_t completion = 0;
    friend bool operator==(const Usage&, const Usage&) = default;
};
// {"prompt","completion"}
[[nodiscard]] json::Value to_json(const Usage& usage);

struct Reply {
    std::string text;
    Usage usage;
};

// A status outside 200-299 from the model server. Its text is the user message alone.
class HttpError : public http::Error {
public:
    HttpError(std::uint16_t status, std::string message, std::string url);
    [[nodiscard]] std::uint16_t code() const noexcept { return code_; }
    [[nodiscard]] const char* message() const noexcept { return what(); }
    // HttpError { status: 401, message: "..." }
    [[nodiscard]] std::string debug() const;

private:
    std::uint16_t code_;
};

// The outcome of `test`.
struct TestResult {
    bool vision = false;
    std::uint64_t ms = 0;  // the first round trip
};
// {"vision","ms"}
[[nodiscard]] json::Value to_json(const TestResult& result);

// The origin (scheme, lower-case host, port with the scheme's default) of a model address,
// by which a settings change decides whether the stored key still applies; the trimmed text
// itself when it is no link.
[[nodiscard]] std::string origin(std::string_view base);

// The request body of one attempt, keys in their fixed order. Throws "读不了图片：{path}" when
// an image file cannot be read.
[[nodiscard]] std::string request_body(const Llm& llm, const Chat& chat, bool json_mode);

// One exchange; `json_mode`, not the chat's own flag, decides "response_format". Throws
// HttpError for a status outside 200-299 and errors::Error with the user's text otherwise. A
// key is never sent in clear over the network: with a key, an http:// endpoint must be on this
// machine (errors::Coded "insecure_key"). Redirects are not followed (the key would go along).
[[nodiscard]] Reply send(const http::Client& client, const Llm& llm, const Chat& chat, bool json_mode,
                         std::stop_token stop = {});
// `send` in the chat's JSON mode; a 400 to a JSON-mode chat is sent once more without it.
[[nodiscard]] Reply chat(const http::Client& client, const Llm& llm, const Chat& chat, std::stop_token stop = {});
// `chat`, then the JSON object of its reply.
[[nodiscard]] std::pair<json::Value, Usage> chat_json(const http::Client& client, const Llm& llm, const Chat& chat,
                                                      std::stop_token stop = {});

// The JSON object in a model's reply: the whole text, else the span from the first "{" to the
// last "}". Throws "AI 模型回的不是要的格式".
[[nodiscard]] json::Value parse_json(std::string_view reply);
// The user message's "content": one string when every part is text, else typed parts.
[[nodiscard]] json::Value content(const std::vector<Part>& parts);
// {"type":"image_url","image_url":{"url":"data:<type>;base64,...","detail":"low"}}
[[nodiscard]] json::Value image_part(std::string_view media_type, std::string_view bytes);
// The user text for a failed status; the body is cut to 200 characters.
[[nodiscard]] HttpError http_error(std::uint16_t status, std::string_view body, std::string url = {});
// Whether a reply names the colour red (the "color" of its JSON object, else its text).
[[nodiscard]] bool says_red(std::string_view reply);

// The built-in test picture: a 64×64 PNG, every pixel red (224, 32, 32).
[[nodiscard]] std::string_view test_image() noexcept;
// One timed round trip, then whether the model reads the test picture as red; each request
// may take `limit`.
[[nodiscard]] TestResult test(const http::Client& client, const Llm& llm, std::stop_token stop = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace llm
