// Self-signed certificates for the servers that speak TLS to peers who recognise them by
// fingerprint rather than through a certificate authority.
#include <memory>

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/net/httpd.hpp"
#include "core/base/util.hpp"

namespace httpd {

namespace {

// A unique_ptr whose deleter calls Free, so whatever was built so far is released when fail()
// throws halfway through.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, decltype([](T* p) { Free(p); })>;

// Adds the earliest error queued by OpenSSL to the message, then empties the thread's queue so
// that a later failure does not report a leftover entry.
[[noreturn]] void fail(std::string_view what) {
    std::string text(what);
    if (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    throw errors::Error(text);
}

// The text must have the form YYYYMMDDHHMMSSZ or YYMMDDHHMMSSZ, such as "20300101000000Z";
// anything else makes the call throw.
void set_time(ASN1_TIME* field, const std::string& when) {
    if (ASN1_TIME_set_string_X509(field, when.c_str()) != 1) fail("certificate validity " + when);
}

}  // namespace

Certificate self_signed(const CertificateRequest& request) {
    Owned<EVP_PKEY, EVP_PKEY_free> key(EVP_EC_gen("P-256"));
    if (!key) fail("generating the key");

    Owned<X509, X509_free> cert(X509_new());
    // Versions count from zero, so 2 means X.509 v3, which the names extension below needs.
    if (!cert || X509_set_version(cert.get(), 2) != 1) fail("creating the certificate");

    unsigned char serial[16];
    util::random_bytes(serial);
    serial[0] &= 0x7f;  // a positive number
    Owned<BIGNUM, BN_free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
    // X509_get_serialNumber hands out the certificate's own field, so the conversion writes
    // straight into it.
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) fail("certificate serial");

    set_time(X509_getm_notBefore(cert.get()), request.not_before);
    set_time(X509_getm_notAfter(cert.get()), request.not_after);

    // The name belongs to the certificate and must not be freed; setting it as issuer too makes
    // the certificate its own issuer.
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(request.common_name.c_str()), -1, -1, 0) != 1)
        fail("certificate name");
    if (X509_set_issuer_name(cert.get(), name) != 1) fail("certificate issuer");
    if (X509_set_pubkey(cert.get(), key.get()) != 1) fail("certificate key");

    if (!request.dns_names.empty()) {
        Owned<GENERAL_NAMES, GENERAL_NAMES_free> names(sk_GENERAL_NAME_new_null());
        for (const auto& dns : request.dns_names) {
            GENERAL_NAME* gn = GENERAL_NAME_new();
            ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
            // Neither object has an owner yet, so both are freed by hand before throwing; the free
            // functions accept null.
            if (!gn || !ia5 || ASN1_STRING_set(ia5, dns.data(), static_cast<int>(dns.size())) != 1) {
                GENERAL_NAME_free(gn);
                ASN1_IA5STRING_free(ia5);
                fail("certificate name");
            }
            // From here gn owns ia5, and the push hands gn to the list.
            GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
            sk_GENERAL_NAME_push(names.get(), gn);
        }
        // The extension is an encoded copy, so the list is still freed here.
        if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
            fail("certificate names");
    }

    // The signature covers every field, so signing has to come after the last change. Success
    // returns the signature's length, not 1.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing the certificate");

    Certificate out;
    // The first call only measures; the second writes and moves p past the end, which is why p is
    // a throwaway copy of the buffer's address.
    int len = i2d_X509(cert.get(), nullptr);
    if (len <= 0) fail("writing the certificate");
    out.der.resize(static_cast<std::size_t>(len));
    auto* p = reinterpret_cast<unsigned char*>(out.der.data());
    i2d_X509(cert.get(), &p);

    // The key goes out as unencrypted PKCS#8, measured and written in the same two passes.
    Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> info(EVP_PKEY2PKCS8(key.get()));
    if (!info) fail("writing the key");
    len = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (len <= 0) fail("writing the key");
    out.key_der.resize(static_cast<std::size_t>(len));
    p = reinterpret_cast<unsigned char*>(out.key_der.data());
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &p);
    return out;
}

}  // namespace httpd
