/*
 * Derives a shared key from a short code without sending the code. The SideB constructor turns the
 * password into a scalar, draws a secret scalar and builds the blinded message to send; finish
 * takes the phone's message, removes its blinding and hashes the whole exchange into the key. A
 * wrong code is not noticed here: finish still returns a key, just a different one, so the two
 * sides must compare confirmations afterwards. Functions that need libsodium's random source or
 * reduction call ready() first.
 */
#include "remote/proto/spake2.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "core/base/digest.hpp"
#include "core/base/errors.hpp"

namespace klipso_remote::proto::spake2 {

namespace {

// The elements the Python construction derives from the seeds "M" and "N"; a phone built on it
// blinds with exactly these, so they are fixed here rather than derived again.
constexpr std::string_view M_HEX = "15cfd18e385952982b6a8f8c7854963b58e34388c8e6dae891db756481a02312";
constexpr std::string_view N_HEX = "f04f2e7eb734b2a8f8b472eaf9c3c632576ac64aea650b496a8a20ff00e583c3";

constexpr std::size_t ELEMENT = crypto_core_ed25519_BYTES;
constexpr std::size_t SCALAR = crypto_core_ed25519_SCALARBYTES;

// Reads lower-case digits only and checks nothing, which suits the constants above: "cf" gives 12
// << 4 | 15 = 207. An upper-case 'A' would come out as -22.
std::string from_hex(std::string_view hex) {
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
        out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

void ready() {
    // sodium_init answers 1 when the library was already started, so only a negative result is a
    // failure. The static runs it once, even with several threads; after a failure each later call
    // throws too.
    static const bool ok = sodium_init() >= 0;
    if (!ok) throw errors::Error("libsodium could not start");
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

std::string hkdf_sha256(std::string_view key, std::string_view info, std::size_t length) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   &EVP_PKEY_CTX_free);
    std::string out(length, '\0');
    // In and out: OpenSSL takes the room available and stores the length written, which is checked
    // against the request below.
    std::size_t got = length;
    // No salt: HKDF then keys its extract step with zeros, as an empty salt does.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()),
                                   static_cast<int>(key.size())) <= 0 ||
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(info.data()),
                                    static_cast<int>(info.size())) <= 0 ||
        EVP_PKEY_derive(ctx.get(), bytes(out), &got) <= 0 || got != length) {
        throw errors::Error("HKDF failed");
    }
    return out;
}

}  // namespace

std::string point_m() { return from_hex(M_HEX); }
std::string point_n() { return from_hex(N_HEX); }

std::string random_code() {
    ready();
    // randombytes_uniform avoids the bias that a plain remainder of a random number would have.
    return six_digits(randombytes_uniform(1'000'000));
}

std::string six_digits(std::uint32_t number) {
    std::string out(6, '0');
    // Fills from the right and stops when the number runs out, leaving the zeros already there:
    // 4207 becomes "004207", and 0 skips the loop.
    for (int i = 5; i >= 0 && number > 0; --i, number /= 10) out[static_cast<std::size_t>(i)] = static_cast<char>('0' + number % 10);
    return out;
}

std::string password_scalar(std::string_view password) {
    ready();
    const std::string wide = hkdf_sha256(password, "SPAKE2 pw", 48);
    // The digest is a big-endian number; libsodium reduces 64 little-endian bytes.
    std::array<unsigned char, crypto_core_ed25519_NONREDUCEDSCALARBYTES> le{};
    // Reverses the 48 bytes, so wide[47] lands in le[0] and wide[0] in le[47]; le[48] to le[63]
    // stay zero, which leaves the number unchanged.
    for (std::size_t i = 0; i < wide.size(); ++i) le[i] = static_cast<unsigned char>(wide[wide.size() - 1 - i]);
    std::string w(SCALAR, '\0');
    crypto_core_ed25519_scalar_reduce(bytes(w), le.data());
    sodium_memzero(le.data(), le.size());
    return w;
}

// Computes y*G + w*N, the public element hidden under the password's multiple of N. The password
// scalar is made in the initialiser list, so ready() has run before the first random draw. The
// noclamp calls matter: clamping would alter the scalars, and the phone would reach another key.
SideB::SideB(std::string_view password, std::string_view id_a, std::string_view id_b)
    : password_(password), id_a_(id_a), id_b_(id_b), w_(password_scalar(password)), y_(SCALAR, '\0') {
    std::string y_g(ELEMENT, '\0');
    std::string w_n(ELEMENT, '\0');
    std::string element(ELEMENT, '\0');
    const std::string n = point_n();
    // A zero scalar has no base multiple; drawing one is as likely as guessing the key.
    do {
        crypto_core_ed25519_scalar_random(bytes(y_));
    } while (crypto_scalarmult_ed25519_base_noclamp(bytes(y_g), bytes(y_)) != 0);
    if (crypto_scalarmult_ed25519_noclamp(bytes(w_n), bytes(w_), bytes(n)) != 0 ||
        crypto_core_ed25519_add(bytes(element), bytes(y_g), bytes(w_n)) != 0) {
        throw errors::Error("SPAKE2: the password gives no usable element");
    }
    message_ = "B" + element;
}

SideB::~SideB() {
    // sodium_memzero is used because a compiler may drop an ordinary fill of memory that is about
    // to be freed.
    sodium_memzero(y_.data(), y_.size());
    sodium_memzero(w_.data(), w_.size());
    sodium_memzero(password_.data(), password_.size());
}

std::optional<std::string> SideB::finish(std::string_view their_message) const {
    // The length is tested first, so an empty message is refused before its first byte is read. A
    // valid one has 33 bytes: "A" and the element.
    if (their_message.size() != 1 + ELEMENT || their_message[0] != 'A') return std::nullopt;
    const std::string x(their_message.substr(1));
    const std::string y_element = message_.substr(1);
    // A reflected message would let a peer talk to us as ourselves.
    if (x == y_element || crypto_core_ed25519_is_valid_point(bytes(x)) != 1) return std::nullopt;
    const std::string m = point_m();
    std::string w_m(ELEMENT, '\0');
    std::string unblinded(ELEMENT, '\0');
    std::string k(ELEMENT, '\0');
    // Each step uses the one before, so the order is fixed. With the phone's X = x*G + w*M,
    // subtracting w*M leaves x*G, and multiplying by y gives x*y*G; the phone gets the same from
    // our message by removing w*N and multiplying by x.
    if (crypto_scalarmult_ed25519_noclamp(bytes(w_m), bytes(w_), bytes(m)) != 0 ||
        crypto_core_ed25519_sub(bytes(unblinded), bytes(x), bytes(w_m)) != 0 ||
        crypto_scalarmult_ed25519_noclamp(bytes(k), bytes(y_), bytes(unblinded)) != 0) {
        return std::nullopt;
    }
    // Six parts of 32 bytes, 192 in all, in an order the phone must share. Hashing the password
    // and the names first gives them a fixed size, so no lengths are needed. The elements go in
    // without their "A" and "B" prefixes.
    std::string transcript = digest::sha256(password_) + digest::sha256(id_a_) + digest::sha256(id_b_) + x +
                             y_element + k;
    std::string key = digest::sha256(transcript);
    sodium_memzero(k.data(), k.size());
    sodium_memzero(transcript.data(), transcript.size());
    return key;
}

}  // namespace klipso_remote::proto::spake2
