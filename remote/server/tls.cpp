/*
 * Supplies the certificate pair for the phone server, reusing the stored one or making another.
 * Both public entries, load_or_create and fingerprint_of, go through load_or_make, so either can
 * write files on a first run. Only load_or_create has the TLS library check the pair.
 */
#include "remote/server/tls.hpp"

#include <spdlog/spdlog.h>

#include "core/platform/files.hpp"
#include "remote/proto/proto.hpp"
#include "remote/server/store.hpp"

namespace klipso_remote::server::tls {

namespace {

// A certificate or key in DER is a few hundred bytes; anything past 64 KiB is not ours and is
// made again.
constexpr std::size_t DER_MAX = 64 * 1024;

std::string read_or_empty(const std::filesystem::path& path) {
    try {
        return platform::read_regular(path, DER_MAX, {.no_follow = true});
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::pair<std::string, std::string> load_or_make(const std::filesystem::path& dir) {
    std::string cert = read_or_empty(dir / "cert.der");
    std::string key = read_or_empty(dir / "key.der");
    // The two files only work as a match: with cert.der present and key.der empty, both are
    // replaced and the fingerprint changes.
    if (!cert.empty() && !key.empty()) return {std::move(cert), std::move(key)};

    platform::create_private_dir(dir);
    httpd::Certificate made;
    try {
        made = httpd::self_signed({.common_name = "Klipso self-signed certificate", .dns_names = {std::string(DNS_NAME)}});
    } catch (...) {
        std::throw_with_nested(errors::Error("生成证书"));
    }
    // On a first run, cert.der thus appears only once its key is stored; a failure in between
    // leaves the pair incomplete, and the next call makes both anew.
    store::write_private(dir / "key.der", made.key_der);
    store::write_private(dir / "cert.der", made.der);
    SPDLOG_INFO("生成了远程控制用的证书：{}", proto::fingerprint(made.der));
    return {std::move(made.der), std::move(made.key_der)};
}

std::pair<httpd::Tls, std::string> load_or_create(const std::filesystem::path& dir) {
    auto [cert, key] = load_or_make(dir);
    // Taken before the certificate's bytes are moved into the settings below.
    std::string fp = proto::fingerprint(cert);
    httpd::Tls tls{.certificate = std::move(cert), .key = std::move(key), .alpn = {"http/1.1"}};
    httpd::check(tls);
    return {std::move(tls), std::move(fp)};
}

std::string fingerprint_of(const std::filesystem::path& dir) { return proto::fingerprint(load_or_make(dir).first); }

}  // namespace klipso_remote::server::tls
