/*
 * Turns a chat of texts and images into an OpenAI-style chat-completions request, sends it, and
 * hands back either the reply or an error worded for the user. Control runs from chat_json through
 * chat to send, which takes its body from request_body and its result from read_answer. A status
 * outside 200-299 travels back as an HttpError, from which chat decides whether a second attempt
 * is worth making. parse_json digs the object out of a reply's text for both chat_json and
 * says_red. test goes through chat as well, so it exercises the same path as a real request.
 */
#include "core/ai/llm.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "core/base/digest.hpp"
#include "core/base/errors.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/model/config.hpp"
#include "core/model/login.hpp"
#include "core/net/net.hpp"
#include "core/platform/files.hpp"

namespace llm {
namespace {

// Model answers are a few kilobytes; a server that sends more is not answering a chat.
constexpr std::uint64_t MAX_ANSWER = 8u << 20;
// An error page can be long; only its start goes into the message the user sees.
constexpr std::size_t BODY_CHARS = 200;
// The chat services take images up to 20 MB each; a larger file would only be refused there
// after its upload, and a huge (or sparse) one would fill memory first.
constexpr std::size_t IMAGE_MAX = 20 * 1000 * 1000;
// The host of DeepSeek's public API.
constexpr std::string_view DEEPSEEK_HOST = "api.deepseek.com";

// The picture `test` sends. says_red looks for this picture's color, so another picture would need
// another check there.
constexpr unsigned char TEST_PNG[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x40\x00\x00\x00\x40"
    "\x08\x02\x00\x00\x00\x25\x0b\xe6\x89\x00\x00\x00\x4f\x49\x44\x41\x54\x78\xda\xed\xcf\x41\x09\x00"
    "\x00\x08\x04\xb0\x8b\x72\xfd\x53\x19\xc5\x08\xbe\x85\xc1\x0a\x2c\xd3\xbe\x16\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01"
    "\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x01\x81\xcb\x02\xa4\x2b\x01\x0f"
    "\x5e\x2f\x80\x69\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Goes by the extension alone, never by the file's bytes: "a.PNG" becomes "png" and gives
// image/png. A missing or unknown extension counts as JPEG.
std::string_view media_type_of(const std::filesystem::path& path) {
    auto ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (!text::is_utf8(ext)) return "image/jpeg";
    ext = text::ascii_lower(ext);
    if (ext == "png") return "image/png";
    if (ext == "webp") return "image/webp";
    if (ext == "gif") return "image/gif";
    return "image/jpeg";
}

bool loopback(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    return std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// A key goes only where no one on the way can read it: over https, or to this machine.
void check_transport(const Llm& llm, const std::string& endpoint) {
    // Without a key there is nothing to protect, so plain http to another machine is let through.
    if (llm.key.empty()) return;
    auto url = net::Url::try_parse(endpoint);
    // An address that does not parse falls through to the error too: with a key, the scheme and
    // host must be known.
    if (url && (url->scheme() == "https" || (url->scheme() == "http" && loopback(url->host())))) return;
    throw errors::Coded("insecure_key", i18n::text("AI 模型的地址要用 https://，密钥不能明文发出去（本机的地址除外）"));
}

std::uint64_t count_at(const json::Value& answer, std::string_view key) {
    const auto* v = json::at(answer, {"usage", key});
    if (!v) return 0;
    // Unsigned is asked first because is_number_integer holds for unsigned values as well, and
    // reading one above the int64 maximum as signed would turn it negative.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return 0;
}

// Only choices[0].message.content is needed; the counts are optional.
// {"choices":[{"message":{"content":"hi"}}]} gives "hi" with counts 0 and 0. An empty string is
// accepted as an answer, while a null content or an empty "choices" is an error.
Reply read_answer(const http::Response& response) {
    json::Value answer;
    try {
        answer = json::parse(response.body);
    } catch (...) {
        // The parser's own error stays nested beneath the user's text.
        std::throw_with_nested(errors::Error(i18n::text("AI 模型返回的内容无法解析")));
    }
    // Points into `answer`, so the string is copied out before the function returns. It stays null
    // for each shape that does not fit, which leads them all to one error.
    const json::Value* text = nullptr;
    if (answer.is_object()) {
        auto choices = answer.find("choices");
        // Each check guards the next one: [0] may only be used on an array that has an element.
        if (choices != answer.end() && choices->is_array() && !choices->empty() && (*choices)[0].is_object())
            if (const auto* content = json::at((*choices)[0], {"message", "content"}); content && content->is_string())
                text = content;
    }
    if (!text) throw errors::Error(i18n::text("AI 模型没有返回内容"));
    return {text->get<std::string>(), {count_at(answer, "prompt_tokens"), count_at(answer, "completion_tokens")}};
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares whole runs of ASCII letters, so "It's Red." matches through its last word while
// "colored" and "reddish" do not. Digits, punctuation and non-ASCII bytes end a word.
bool has_word_red(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && !letter(s[i])) ++i;
        std::size_t start = i;
        while (i < s.size() && letter(s[i])) ++i;
        if (i > start && text::iequals(s.substr(start, i - start), "red")) return true;
    }
    return false;
}

}  // namespace

// A blank key still gives an Llm; send then leaves out the Authorization header.
std::optional<Llm> Llm::from_settings(const config::Settings& settings) {
    Llm llm{trimmed(settings.llm_base_url), trimmed(settings.llm_model), trimmed(settings.llm_api_key)};
    if (llm.base.empty() || llm.model.empty()) return std::nullopt;
    return llm;
}

// Both forms of address lead to the same place: a base ending in "/v1/" becomes
// "/v1/chat/completions", and one ending in "/chat/completions/" only loses its last slash. Trims
// again because an Llm can also be built without from_settings.
std::string Llm::endpoint() const {
    std::string_view s = text::trim(base);
    while (s.ends_with('/')) s.remove_suffix(1);
    if (s.ends_with("/chat/completions")) return std::string(s);
    return std::string(s) + "/chat/completions";
}

std::string Llm::host() const {
    auto url = net::Url::try_parse(endpoint());
    if (!url || url->host().empty()) return base;
    return url->host();
}

// Decided by the host, not the model name.
bool Llm::is_deepseek() const { return login::host_under(host(), DEEPSEEK_HOST); }

// An empty key is shown as empty and not as "***", so a log still tells whether one was set.
std::string describe(const Llm& llm) {
    return "Llm { base: " + llm.base + ", model: " + llm.model + ", key: " + (llm.key.empty() ? "" : "***") + " }";
}

json::Value to_json(const Usage& usage) {
    json::Value out = json::Value::object();
    out["prompt"] = usage.prompt;
    out["completion"] = usage.completion;
    return out;
}

json::Value to_json(const TestResult& result) {
    json::Value out = json::Value::object();
    out["vision"] = result.vision;
    out["ms"] = result.ms;
    return out;
}

HttpError::HttpError(std::uint16_t status, std::string message, std::string url)
    : http::Error(Kind::Status, std::move(message), std::move(url), status), code_(status) {}

// Dumping the message as JSON quotes it and escapes line breaks, which keeps the result on one
// line.
std::string HttpError::debug() const {
    return "HttpError { status: " + std::to_string(code_) + ", message: " + json::dump(json::Value(what())) + " }";
}

// The path is dropped and the port written out, so an https address with ":443" and the same one
// without it give equal origins.
std::string origin(std::string_view base) {
    std::string_view s = text::trim(base);
    while (s.ends_with('/')) s.remove_suffix(1);
    auto url = net::Url::try_parse(s);
    if (!url) return std::string(s);
    // Parsed links are http, https or ftp; each has its port.
    return url->scheme() + "://" + text::ascii_lower(url->host()) + ":" + std::to_string(url->port_or_default());
}

json::Value image_part(std::string_view media_type, std::string_view bytes) {
    json::Value image = json::Value::object();
    image["url"] = "data:" + std::string(media_type) + ";base64," + digest::base64(bytes);
    // With "low" the service looks at a reduced copy of the image, which costs fewer tokens.
    image["detail"] = "low";
    json::Value out = json::Value::object();
    out["type"] = "image_url";
    out["image_url"] = std::move(image);
    return out;
}

json::Value content(const std::vector<Part>& parts) {
    // Also true for an empty list, which therefore gives an empty string. Texts "a" and "b" become
    // "a\nb"; a single image among the parts switches to the array form, which keeps their order.
    if (std::ranges::all_of(parts, [](const Part& p) { return std::holds_alternative<Text>(p); })) {
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i) joined += '\n';
            joined += std::get<Text>(parts[i]).text;
        }
        return joined;
    }
    json::Value out = json::Value::array();
    for (const auto& part : parts) {
        if (const auto* t = std::get_if<Text>(&part)) {
            json::Value piece = json::Value::object();
            piece["type"] = "text";
            piece["text"] = t->text;
            out.push_back(std::move(piece));
        } else if (const auto* p = std::get_if<ImagePath>(&part)) {
            std::string bytes;
            try {
                bytes = platform::read_regular(p->path, IMAGE_MAX);
            } catch (...) {
                std::throw_with_nested(
                    errors::Error(i18n::fill("读不了图片：{path}", {{"path", text::lossy_utf8(p->path.string())}})));
            }
            out.push_back(image_part(media_type_of(p->path), bytes));
        } else {
            // The last alternative left. A new kind of Part needs its own branch above, or
            // std::get throws here.
            const auto& d = std::get<ImageData>(part);
            out.push_back(image_part(d.media_type, d.bytes));
        }
    }
    return out;
}

// Image files are read here, so each attempt reads them again.
std::string request_body(const Llm& llm, const Chat& chat, bool json_mode) {
    json::Value system = json::Value::object();
    system["role"] = "system";
    system["content"] = chat.system;
    json::Value user = json::Value::object();
    user["role"] = "user";
    user["content"] = content(chat.parts);
    json::Value body = json::Value::object();
    body["model"] = llm.model;
    body["stream"] = false;
    body["messages"] = json::Value::array({std::move(system), std::move(user)});
    if (!chat.reasoning) body["temperature"] = 0.2;
    // The double braces build an object with one member, not an array.
    if (json_mode) body["response_format"] = {{"type", "json_object"}};
    if (llm.is_deepseek()) body["reasoning_effort"] = chat.reasoning ? "low" : "none";
    return json::dump(body);
}

HttpError http_error(std::uint16_t status, std::string_view body, std::string url) {
    std::string_view key;
    switch (status) {
    case 401:
    case 403: key = i18n::key("AI 模型返回了错误 {status}，检查一下设置里的密钥：{body}"); break;
    case 404: key = i18n::key("AI 模型返回了错误 {status}，检查一下设置里的地址和模型名：{body}"); break;
    case 429: key = i18n::key("AI 模型返回了错误 {status}，请求太频繁或额度用完了：{body}"); break;
    default: key = i18n::key("AI 模型返回了错误 {status}：{body}"); break;
    }
    auto cut = text::first_chars(body, BODY_CHARS);
    return HttpError(status, i18n::fill(key, {{"status", static_cast<unsigned>(status)}, {"body", cut}}), std::move(url));
}

Reply send(const http::Client& client, const Llm& llm, const Chat& chat, bool json_mode, std::stop_token stop) {
    auto body = request_body(llm, chat, json_mode);
    http::Request request;
    request.method = "POST";
    request.url = llm.endpoint();
    // Must run before the key goes into a header and before anything is sent.
    check_transport(llm, request.url);
    request.headers.push_back({"Content-Type", "application/json"});
    if (!llm.key.empty()) request.headers.push_back({"Authorization", "Bearer " + llm.key, true});
    request.body = std::move(body);
    request.timeout = chat.timeout;
    request.follow_redirects = false;
    request.max_body = MAX_ANSWER;
    http::Response response;
    try {
        response = client.send(request, stop);
    } catch (const http::Error& e) {
        // A stop can surface as some other kind of failure, so the token is asked too; otherwise
        // the user would see a connection error for their own cancel.
        if (e.kind == http::Error::Kind::Cancelled || stop.stop_requested()) throw errors::Cancelled();
        if (!e.status) {
            // The client's own words ("error sending request for url …") stay in the log.
            SPDLOG_WARN("连不上 AI 模型：{}", e.what());
            throw errors::Error(i18n::fill("连不上 AI 模型：{error}", {{"error", http::plain_text(e)}}));
        }
        // The status came but its body could not be read.
        if (*e.status >= 200 && *e.status <= 299) {
            try {
                throw;
            } catch (...) {
                std::throw_with_nested(errors::Error(i18n::text("AI 模型返回的内容无法解析")));
            }
        }
        throw http_error(static_cast<std::uint16_t>(*e.status), "", request.url);
    }
    // Must stay outside the try above: HttpError is itself an http::Error, so that handler would
    // catch it and replace it with one whose body is empty.
    if (response.status < 200 || response.status > 299)
        throw http_error(static_cast<std::uint16_t>(response.status), text::lossy_utf8(response.body), request.url);
    return read_answer(response);
}

Reply chat(const http::Client& client, const Llm& llm, const Chat& chat, std::stop_token stop) {
    try {
        return send(client, llm, chat, chat.json, stop);
    } catch (const HttpError& e) {
        // Some servers refuse "response_format"; the prompt asks for JSON anyway.
        if (e.code() != 400 || !chat.json) throw;
    }
    // Outside the try, so a second failure goes straight to the caller and there are at most two
    // requests. Each has the full timeout to itself.
    return send(client, llm, chat, false, stop);
}

std::pair<json::Value, Usage> chat_json(const http::Client& client, const Llm& llm, const Chat& request,
                                        std::stop_token stop) {
    auto reply = chat(client, llm, request, stop);
    return {parse_json(reply.text), reply.usage};
}

// For `Sure: {"a":1} ok` the whole text fails to parse and the span gives {"a":1}. `[{"a":1}]`
// parses but is no object, so the span is taken there as well. Two objects side by side make one
// span that does not parse, hence the error.
json::Value parse_json(std::string_view reply) {
    auto s = text::trim(reply);
    try {
        auto whole = json::parse(s);
        if (whole.is_object()) return whole;
    } catch (...) {
    }
    auto open = s.find('{');
    auto close = s.rfind('}');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        try {
            // JSON that begins with "{" can only be an object, so the result needs no check.
            return json::parse(s.substr(open, close - open + 1));
        } catch (...) {
        }
    }
    throw errors::Error(i18n::text("AI 模型回的不是要的格式"));
}

// Once the reply holds an object, only its "color" counts: {"color":"dark red"} is true,
// {"answer":"red"} is false. The plain text is searched only when there is no object.
bool says_red(std::string_view reply) {
    json::Value object;
    try {
        object = parse_json(reply);
    } catch (const errors::Error&) {
        return has_word_red(reply);
    }
    auto color = object.find("color");
    return color != object.end() && color->is_string() && has_word_red(color->get_ref<const std::string&>());
}

std::string_view test_image() noexcept {
    // The array comes from a string literal, so its last byte is a NUL that is not part of the
    // picture.
    return {reinterpret_cast<const char*>(TEST_PNG), sizeof TEST_PNG - 1};
}

// A failure of the first chat goes to the caller, since the model cannot be used at all; a failure
// of the second only means it cannot read images.
TestResult test(const http::Client& client, const Llm& llm, std::stop_token stop, std::chrono::milliseconds limit) {
    using namespace std::chrono;
    auto started = steady_clock::now();
    Chat ping{"You are a connection test. Reply with JSON only.", {Text{"Reply with {\"ok\": true}"}}, limit, true};
    (void)chat(client, llm, ping, stop);
    TestResult result;
    // Taken before the picture is sent. It includes the second attempt when the server refused
    // JSON mode.
    result.ms = static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now() - started).count());
    Chat look{"You look at an image and name its main color. Reply with JSON only.",
              {Text{"What is the main color of this image? Reply with {\"color\": \"<one English word>\"}"},
               ImageData{"image/png", std::string(test_image())}},
              limit,
              true};
    try {
        result.vision = says_red(chat(client, llm, look, stop).text);
    } catch (const errors::Cancelled&) {
        // Without this handler the one below would turn a cancel into "no vision".
        throw;
    } catch (...) {
        SPDLOG_INFO("测试看图没有通过：{}", errors::full_text(std::current_exception()));
        result.vision = false;
    }
    return result;
}

}  // namespace llm
