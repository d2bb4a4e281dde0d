// The desktop application's package signatures: minisign's key and signature files on
// libsodium's Ed25519 and BLAKE2b.
#include <fcntl.h>

#include <array>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/io.hpp"
#include "core/tools/updater.hpp"

namespace updater {

namespace {

constexpr std::string_view UNTRUSTED = "untrusted comment:";
// The label ends with a space, unlike the untrusted one. read_signature cuts off exactly this
// length, so that space is not part of the comment text that gets verified.
constexpr std::string_view TRUSTED = "trusted comment: ";
// With the two algorithm letters in front, a decoded key is 2 + 8 + 32 = 42 bytes and a decoded
// signature 2 + 8 + 64 = 74 bytes.
constexpr std::size_t KEY_ID = 8;
// The legacy form signs the whole file, which must then be held in memory.
constexpr std::uint64_t LEGACY_CAP = 64ull << 20;

[[noreturn]] void fail(std::string message) { throw errors::Error(std::move(message)); }

struct PublicKey {
    std::array<unsigned char, KEY_ID> id{};
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<unsigned char, KEY_ID> id{};
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    std::string trusted;  // the trusted comment without its label
    // A second signature by the same key, made over the bytes of sig followed by the trusted
    // comment.
    std::array<unsigned char, crypto_sign_BYTES> global{};
};

// Trailing empty lines are dropped because the callers count lines: a final newline must not turn
// four lines into five. An empty line in the middle stays and makes that count fail.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> out;
    for (auto line : text::lines(text)) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
    }
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

// A file's text given as it stands or as its base64.
std::string file_text(std::string_view given) {
    // Plain text is recognised by its first label. A bare key line has no label and decodes here
    // straight to its 42 raw bytes, which is why read_key looks for that shape first.
    auto trimmed = text::trim(given);
    if (trimmed.starts_with(UNTRUSTED)) return std::string(trimmed);
    std::string packed;
    for (char c : trimmed)
        if (c != '\n' && c != '\r' && c != ' ') packed += c;
    if (auto decoded = digest::base64_decode(packed)) return *decoded;
    return std::string(trimmed);
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    // Reads N bytes without a length check, so callers must have proved the size of the decoded
    // data first.
    std::memcpy(out.data(), bytes.data(), N);
}

PublicKey read_key(std::string_view given) {
    auto text = file_text(given);
    std::optional<std::string> raw;
    // The setting may hold the key file or only its key line.
    if (text.size() == 2 + KEY_ID + crypto_sign_PUBLICKEYBYTES && text.starts_with("Ed")) raw = text;
    else {
        auto lines = lines_of(text);
        if (lines.size() == 2 && lines[0].starts_with(UNTRUSTED)) raw = digest::base64_decode(text::trim(lines[1]));
        else if (lines.size() == 1) raw = digest::base64_decode(text::trim(lines[0]));
    }
    // The single gate for all accepted shapes. The copies below rely on the exact length it
    // proves.
    if (!raw || raw->size() != 2 + KEY_ID + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
        fail(i18n::text("更新用的公钥格式不对"));
    PublicKey key;
    copy_into(key.id, std::string_view(*raw).substr(2, KEY_ID));
    copy_into(key.key, std::string_view(*raw).substr(2 + KEY_ID));
    return key;
}

Signature read_signature(std::string_view given) {
    auto lines = lines_of(file_text(given));
    // fail never returns, so code after a call to bad may index the lines and dereference the
    // decoded values.
    auto bad = [] { fail(i18n::text("更新包的签名格式不对")); };
    if (lines.size() != 4 || !lines[0].starts_with(UNTRUSTED) || !lines[2].starts_with(TRUSTED)) bad();
    auto sig = digest::base64_decode(text::trim(lines[1]));
    auto global = digest::base64_decode(text::trim(lines[3]));
    if (!sig || sig->size() != 2 + KEY_ID + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) bad();
    Signature out;
    // The two forms differ only in the case of the second letter: "ED" signs a hash of the file,
    // "Ed" the file itself.
    if (sig->starts_with("ED")) out.prehashed = true;
    else if (!sig->starts_with("Ed")) bad();
    copy_into(out.id, std::string_view(*sig).substr(2, KEY_ID));
    copy_into(out.sig, std::string_view(*sig).substr(2 + KEY_ID));
    // Kept untrimmed, since the global signature covers these exact bytes.
    out.trusted = lines[2].substr(TRUSTED.size());
    copy_into(out.global, *global);
    return out;
}

// What was signed: the file's BLAKE2b-512 for the prehashed form, the file itself otherwise.
std::string signed_bytes(const Path& file, bool prehashed) {
    try {
        // With O_NOFOLLOW the open fails when the last part of the path is a symbolic link.
        auto fd = platform::open_file(file, O_RDONLY | O_NOFOLLOW);
        std::string out;
        crypto_generichash_state state;
        if (prehashed) crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<char> buffer(1 << 16);
        for (;;) {
            auto n = platform::read_full(fd.get(), buffer.data(), buffer.size(), file);
            if (n == 0) break;
            if (prehashed) crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()), n);
            else {
                // Tested before the append, so memory use stays within the cap; a file of exactly
                // 64 MiB still passes.
                if (out.size() + n > LEGACY_CAP) fail(i18n::text("更新包太大，旧式签名验不了"));
                out.append(buffer.data(), n);
            }
            if (n < buffer.size()) break;
        }
        if (prehashed) {
            out.resize(crypto_generichash_BYTES_MAX);
            crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(out.data()), out.size());
        }
        return out;
    } catch (const errors::Error&) {
        // Messages made by fail pass through unchanged; other exceptions get the read error's
        // wording below.
        throw;
    } catch (const std::exception& error) {
        fail(i18n::fill("读不了更新包：{error}", {{"error", error.what()}}));
    }
}

}  // namespace

std::string verify_minisign(const Path& file, std::string_view signature, std::string_view public_key) {
    // Zero and 1 (already initialised) both mean success, so repeated calls are fine.
    if (sodium_init() < 0) fail(i18n::text("更新包的签名验证没有通过"));
    const auto key = read_key(public_key);
    if (text::trim(signature).empty()) fail(i18n::text("新版本没有签名，不能更新"));
    const auto sig = read_signature(signature);
    // Matching ids prove nothing by themselves; this only gives a clearer message than a failed
    // verification would.
    if (sig.id != key.id) fail(i18n::text("更新包不是用这把公钥签的"));
    const auto message = signed_bytes(file, sig.prehashed);
    if (crypto_sign_verify_detached(sig.sig.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                    message.size(), key.key.data()) != 0)
        fail(i18n::text("更新包的签名验证没有通过"));
    // Rebuilds what the global signature covers: 64 signature bytes, then the comment. This ties
    // the comment to this very signature, so it is returned only after both checks pass.
    std::string global(reinterpret_cast<const char*>(sig.sig.data()), sig.sig.size());
    global += sig.trusted;
    if (crypto_sign_verify_detached(sig.global.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        fail(i18n::text("更新包签名里的可信注释验证没有通过"));
    return sig.trusted;
}

}  // namespace updater
