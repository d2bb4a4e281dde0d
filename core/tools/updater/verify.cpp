// The signature of a release's checksum list and the digests it lists.
#include <memory>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "core/base/i18n.hpp"
#include "core/base/text.hpp"
#include "core/platform/library.hpp"
#include "core/tools/updater.hpp"

namespace updater {

namespace detail {
extern const std::string_view YTDLP_RELEASE_KEY;  // embedded at build time
extern const char RNP_LIBRARY[];  // the soname, found at build time
}

Trust Trust::builtin() {
    return {std::string(detail::YTDLP_RELEASE_KEY), "ac0cbbe6848d6a873464af4e57cf65933b5a7581"};
}

namespace {

// librnp, and the crypto library under it, are loaded when a signature is first checked.
struct Rnp {
    platform::Library library{detail::RNP_LIBRARY};
    KLIPSO_LIBRARY_FUNCTION(rnp_buffer_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_dump_packets_to_json);
    KLIPSO_LIBRARY_FUNCTION(rnp_ffi_create);
    KLIPSO_LIBRARY_FUNCTION(rnp_ffi_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_identifier_iterator_create);
    KLIPSO_LIBRARY_FUNCTION(rnp_identifier_iterator_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_identifier_iterator_next);
    KLIPSO_LIBRARY_FUNCTION(rnp_import_keys);
    KLIPSO_LIBRARY_FUNCTION(rnp_input_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_input_from_memory);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_allows_usage);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_get_fprint);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_get_primary_fprint);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_handle_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_is_expired);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_is_primary);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_is_revoked);
    KLIPSO_LIBRARY_FUNCTION(rnp_key_is_valid);
    KLIPSO_LIBRARY_FUNCTION(rnp_locate_key);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_destroy);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_detached_create);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_execute);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_get_signature_at);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_get_signature_count);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_signature_get_key);
    KLIPSO_LIBRARY_FUNCTION(rnp_op_verify_signature_get_status);
    KLIPSO_LIBRARY_FUNCTION(rnp_result_to_string);
};

const Rnp& rnp() { return platform::loaded<Rnp>(); }

struct FfiFree {
    void operator()(rnp_ffi_t p) const noexcept { rnp().rnp_ffi_destroy(p); }
};
struct InputFree {
    void operator()(rnp_input_t p) const noexcept { rnp().rnp_input_destroy(p); }
};
struct KeyFree {
    void operator()(rnp_key_handle_t p) const noexcept { rnp().rnp_key_handle_destroy(p); }
};
struct VerifyFree {
    void operator()(rnp_op_verify_t p) const noexcept { rnp().rnp_op_verify_destroy(p); }
};
struct IterFree {
    void operator()(rnp_identifier_iterator_t p) const noexcept { rnp().rnp_identifier_iterator_destroy(p); }
};
using Ffi = std::unique_ptr<std::remove_pointer_t<rnp_ffi_t>, FfiFree>;
using Input = std::unique_ptr<std::remove_pointer_t<rnp_input_t>, InputFree>;
using Key = std::unique_ptr<std::remove_pointer_t<rnp_key_handle_t>, KeyFree>;
using Verify = std::unique_ptr<std::remove_pointer_t<rnp_op_verify_t>, VerifyFree>;
using Iter = std::unique_ptr<std::remove_pointer_t<rnp_identifier_iterator_t>, IterFree>;

// A buffer that rnp allocated, as text.
std::string take(char* buffer) {
    std::string s = buffer ? buffer : "";
    rnp().rnp_buffer_destroy(buffer);
    return s;
}

Input input_of(std::string_view bytes) {
    rnp_input_t in = nullptr;
    rnp().rnp_input_from_memory(&in, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), false);
    return Input(in);
}

std::string fingerprint_of(rnp_key_handle_t key) {
    char* fp = nullptr;
    if (rnp().rnp_key_get_fprint(key, &fp) != RNP_SUCCESS) return {};
    return text::ascii_lower(take(fp));
}

bool flag(rnp_result_t (*read)(rnp_key_handle_t, bool*), rnp_key_handle_t key) {
    bool value = false;
    return read(key, &value) == RNP_SUCCESS && value;
}

// Whether the bytes parse as OpenPGP packets (armoured or not).
rnp_result_t packets(std::string_view bytes) {
    auto in = input_of(bytes);
    char* dump = nullptr;
    auto rc = rnp().rnp_dump_packets_to_json(in.get(), 0, &dump);
    rnp().rnp_buffer_destroy(dump);
    return rc;
}

// A binary detached signature starts with a signature packet (tag 2), old or new header form.
bool binary_signature(std::string_view bytes) {
    if (bytes.empty()) return false;
    auto b = static_cast<unsigned char>(bytes[0]);
    if (!(b & 0x80)) return false;
    int tag = (b & 0x40) ? (b & 0x3f) : ((b >> 2) & 0x0f);
    return tag == 2 && packets(bytes) == RNP_SUCCESS;
}

[[noreturn]] void fail(std::string message) { throw errors::Error(std::move(message)); }

}  // namespace

void verify_sums(std::string_view sums, std::string_view signature, const Trust& trust) {
    const Rnp* loaded = nullptr;
    try {
        loaded = &rnp();
    } catch (const std::runtime_error& e) {
        fail(i18n::fill("读不了随包附带的 yt-dlp 公钥：{error}", {{"error", e.what()}}));
    }
    const Rnp& lib = *loaded;
    rnp_ffi_t raw = nullptr;
    if (auto rc = lib.rnp_ffi_create(&raw, "GPG", "GPG"); rc != RNP_SUCCESS)
        fail(i18n::fill("读不了随包附带的 yt-dlp 公钥：{error}", {{"error", lib.rnp_result_to_string(rc)}}));
    Ffi ffi(raw);
    {
        auto in = input_of(trust.key_block);
        if (auto rc = lib.rnp_import_keys(ffi.get(), in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr); rc != RNP_SUCCESS)
            fail(i18n::fill("读不了随包附带的 yt-dlp 公钥：{error}", {{"error", lib.rnp_result_to_string(rc)}}));
    }

    // The primary key of the block must be the one we expect, before any signature is looked at.
    std::string primary;
    {
        rnp_identifier_iterator_t it_raw = nullptr;
        lib.rnp_identifier_iterator_create(ffi.get(), &it_raw, "fingerprint");
        Iter it(it_raw);
        const char* id = nullptr;
        while (it && lib.rnp_identifier_iterator_next(it.get(), &id) == RNP_SUCCESS && id) {
            rnp_key_handle_t k = nullptr;
            if (lib.rnp_locate_key(ffi.get(), "fingerprint", id, &k) != RNP_SUCCESS || !k) continue;
            Key key(k);
            if (flag(lib.rnp_key_is_primary, key.get())) {
                primary = fingerprint_of(key.get());
                break;
            }
        }
    }
    if (primary.empty())
        fail(i18n::fill("读不了随包附带的 yt-dlp 公钥：{error}", {{"error", "no primary key"}}));
    if (primary != text::ascii_lower(trust.fingerprint)) fail(i18n::fill("随包附带的 yt-dlp 公钥指纹不对（{fingerprint}）", {{"fingerprint", primary}}));

    if (!binary_signature(signature)) {
        if (text::lossy_utf8(signature) != signature) fail(i18n::text("签名文件格式不对"));
        std::string error;
        if (signature.find("-----BEGIN PGP SIGNATURE-----") == std::string_view::npos) error = "no armoured signature found";
        else if (auto rc = packets(signature); rc != RNP_SUCCESS) error = lib.rnp_result_to_string(rc);
        if (!error.empty()) fail(i18n::fill("签名文件格式不对：{error}", {{"error", error}}));
    }

    auto data = input_of(sums);
    auto sig = input_of(signature);
    rnp_op_verify_t op_raw = nullptr;
    bool good = false;
    if (lib.rnp_op_verify_detached_create(&op_raw, ffi.get(), data.get(), sig.get()) == RNP_SUCCESS) {
        Verify op(op_raw);
        lib.rnp_op_verify_execute(op.get());
        std::size_t count = 0;
        lib.rnp_op_verify_get_signature_count(op.get(), &count);
        for (std::size_t i = 0; i < count && !good; ++i) {
            rnp_op_verify_signature_t s = nullptr;
            if (lib.rnp_op_verify_get_signature_at(op.get(), i, &s) != RNP_SUCCESS) continue;
            if (lib.rnp_op_verify_signature_get_status(s) != RNP_SUCCESS) continue;
            rnp_key_handle_t k = nullptr;
            if (lib.rnp_op_verify_signature_get_key(s, &k) != RNP_SUCCESS || !k) continue;
            Key key(k);
            // A signature counts only from our primary key or one of its subkeys that may sign
            // and is still in force.
            std::string owner = fingerprint_of(key.get());
            if (!flag(lib.rnp_key_is_primary, key.get())) {
                char* fp = nullptr;
                owner = lib.rnp_key_get_primary_fprint(key.get(), &fp) == RNP_SUCCESS ? text::ascii_lower(take(fp)) : "";
            }
            bool may_sign = false;
            lib.rnp_key_allows_usage(key.get(), "sign", &may_sign);
            good = owner == primary && may_sign && flag(lib.rnp_key_is_valid, key.get()) &&
                   !flag(lib.rnp_key_is_revoked, key.get()) && !flag(lib.rnp_key_is_expired, key.get());
        }
    }
    if (!good) fail(i18n::text("SHA2-256SUMS 的签名验证没有通过（不是 yt-dlp 官方签的，或文件被改过）"));
}

std::optional<std::string> sum_of(std::string_view sums, std::string_view name) {
    auto text = text::lossy_utf8(sums);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; };
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        auto line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::string_view tokens[2];
        std::size_t found = 0, i = 0;
        while (found < 2 && i < line.size()) {
            while (i < line.size() && blank(line[i])) ++i;
            auto start = i;
            while (i < line.size() && !blank(line[i])) ++i;
            if (i > start) tokens[found++] = line.substr(start, i - start);
        }
        if (found < 2) continue;
        auto file = tokens[1];
        while (file.starts_with('*')) file.remove_prefix(1);
        auto digest = tokens[0];
        if (file != name || digest.size() != 64) continue;
        if (!std::all_of(digest.begin(), digest.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
            continue;
        return text::ascii_lower(digest);
    }
    return std::nullopt;
}

}  // namespace updater
