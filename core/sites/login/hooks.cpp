/*
 * Holds the one process-wide hand-off provider, which set_handoff swaps and handoff returns under
 * a shared lock, and derives the domains that go with a login key and the store id that goes with
 * a directory.
 */
#include "core/sites/login.hpp"
#include "core/sites/login/internal.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "core/base/digest.hpp"
#include "core/base/i18n.hpp"
#include "core/base/text.hpp"

namespace login {

// ---------------------------------------------------------------------------------------------
// Host hooks

namespace {
std::shared_mutex HANDOFF_LOCK;
std::shared_ptr<Handoff> HANDOFF;  // guarded by HANDOFF_LOCK
}  // namespace

void set_handoff(std::shared_ptr<Handoff> provider) {
    // Declared outside the locked block so that the previous provider, if this was its last owner,
    // is destroyed after HANDOFF_LOCK is released.
    std::shared_ptr<Handoff> old;
    {
        std::unique_lock lock(HANDOFF_LOCK);
        old = std::exchange(HANDOFF, std::move(provider));
    }
}

std::shared_ptr<Handoff> handoff() {
    std::shared_lock lock(HANDOFF_LOCK);
    return HANDOFF;
}

errors::Coded handoff_gone() { return errors::Coded("LOGIN_GONE", i18n::text("这次登录已经结束了")); }

std::vector<std::string> handoff_domains(std::string_view key) {
    auto out = key_domains(key);
    if (auto* site = site_by_id(key)) out.insert(out.end(), site->extra_domains.begin(), site->extra_domains.end());
    return out;
}

std::array<std::uint8_t, 16> store_uuid(const std::optional<std::filesystem::path>& override_dir) {
    if (!override_dir)
        return {0x23, 0x4e, 0xe4, 0x60, 0x1d, 0x7f, 0x41, 0x48, 0x94, 0x0a, 0x61, 0x6b, 0x00, 0x40, 0x06, 0x20};
    std::string input = "klipso-login-store:" + text::lossy_utf8(override_dir->native());
    std::string hash = digest::sha256(input);
    std::array<std::uint8_t, 16> id{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(hash.data()), 16, id.begin());
    // Sets the version 4 and variant bits of a UUID: 0xab becomes 0x4b here, and 0xff becomes 0xbf
    // in byte 8.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

}  // namespace login
