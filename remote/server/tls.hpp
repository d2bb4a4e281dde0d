// The phone server's certificate: a self-signed P-256 pair made on first use and kept as
// cert.der and key.der in the state folder, the fingerprint phones pin, and the TLS settings
// the shared server module runs with. Phones trust the fingerprint, not an authority.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/net/httpd.hpp"

namespace klipso_remote::server::tls {

// The DNS name the certificate carries.
inline constexpr std::string_view DNS_NAME = "klipso.local";

// The certificate and key bytes (DER) in `dir`; a new pair is made and written (key first)
// when either file is missing or empty. Files that exist are handed back unchecked.
[[nodiscard]] std::pair<std::string, std::string> load_or_make(const std::filesystem::path& dir);
// The server's TLS settings (TLS 1.2 and 1.3, ALPN "http/1.1") and the fingerprint. Files
// the TLS library refuses are an error and stay where they are: only missing or empty files
// are replaced.
[[nodiscard]] std::pair<httpd::Tls, std::string> load_or_create(const std::filesystem::path& dir);
// The fingerprint of the certificate in `dir`, making the pair when needed.
[[nodiscard]] std::string fingerprint_of(const std::filesystem::path& dir);

}  // namespace klipso_remote::server::tls
