// Fixtures of the engine updater's tests: an OpenPGP test key made with gpg, stand-in engine
// programs, and a loopback release feed.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/tools/updater.hpp"
#include "support/test_support.hpp"

namespace updater_test {

namespace fs = std::filesystem;
using testing_support::TempDir;

inline std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// A program file (mode 0755) with the given text.
inline void program(const fs::path& p, std::string_view text) {
    write(p, text);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
}

// A stand-in engine: answers `version` to "--version" and hands everything else to Debian's
// yt-dlp, after `before` (shell lines that may print an error and exit).
inline std::string engine_script(std::string_view version, std::string_view before = "",
                                 const fs::path& log = {}) {
    std::string s = "#!/bin/sh\n";
    if (!log.empty()) s += "echo \"$*\" >> '" + log.string() + "'\n";
    s += "for a in \"$@\"; do [ \"$a\" = --version ] && { echo '" + std::string(version) + "'; exit 0; }; done\n";
    s += before;
    // A new engine knows options Debian's older one refuses: they are dropped on the way.
    s += "skip=0; first=1\n"
         "for a in \"$@\"; do\n"
         "  [ $first = 1 ] && { set --; first=0; }\n"
         "  if [ $skip = 1 ]; then skip=0; continue; fi\n"
         "  case \"$a\" in --no-js-runtimes) continue;; --js-runtimes) skip=1; continue;; esac\n"
         "  set -- \"$@\" \"$a\"\n"
         "done\n";
    s += "exec /usr/bin/yt-dlp \"$@\"\n";
    return s;
}

// A throw-away OpenPGP keyring made with gpg: a primary key that signs, created in 2020; a
// signing subkey; a signing subkey that expired in 2020; a signing subkey that the trusted
// key block shows revoked (this keyring still signs with it); and an unrelated second key.
class TestKey {
public:
    TestKey() {
        const std::string uid1 = "Klipso Test <test@example.invalid>";
        gpg({"--faked-system-time", "20200101T000000!", "--quick-gen-key", uid1, "ed25519", "sign", "never"});
        primary_ = fingerprints().at(0);
        gpg({"--quick-add-key", primary_, "ed25519", "sign", "never"});
        gpg({"--faked-system-time", "20200102T000000!", "--quick-add-key", primary_, "ed25519", "sign", "1d"});
        gpg({"--quick-add-key", primary_, "ed25519", "sign", "never"});
        auto subs = fingerprints();
        subkey_ = subs.at(1);
        expired_ = subs.at(2);
        revoked_ = subs.at(3);
        gpg({"--quick-gen-key", "Someone Else <else@example.invalid>", "ed25519", "sign", "never"});
        other_ = fingerprints().at(4);
        // The trusted block comes from a copy of the key whose third subkey is revoked there.
        TempDir copy;
        auto secret = home_ / "secret.gpg";
        gpg({"--yes", "-o", secret.string(), "--export-secret-keys", primary_});
        gpg_in(copy.path(), {"--import", secret.string()});
        auto commands = home_ / "revoke.txt";
        write(commands, "key 3\nrevkey\ny\n0\n\ny\nsave\n");
        gpg_in(copy.path(), {"--yes", "--command-file", commands.string(), "--edit-key", primary_});
        armored_ = gpg_in(copy.path(), {"--armor", "--export", primary_});
    }
    [[nodiscard]] const std::string& primary() const { return primary_; }
    [[nodiscard]] const std::string& subkey() const { return subkey_; }
    [[nodiscard]] const std::string& expired() const { return expired_; }
    [[nodiscard]] const std::string& other() const { return other_; }
    [[nodiscard]] const std::string& revoked() const { return revoked_; }
    [[nodiscard]] updater::Trust trust() const {
        std::string lower = primary_;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {armored_, lower};
    }
    // A detached signature of `data` by the key with that fingerprint.
    [[nodiscard]] std::string sign(std::string_view data, const std::string& by, bool armor = false,
                                   bool in_2020 = false) {
        auto in = home_ / "data";
        auto out = home_ / "data.sig";
        write(in, data);
        std::vector<std::string> args{"--yes", "-u", by + "!", "--detach-sign", "-o", out.string()};
        if (armor) args.insert(args.begin(), "--armor");
        if (in_2020) args.insert(args.begin(), {"--faked-system-time", "20200102T120000!"});
        args.push_back(in.string());
        gpg(args);
        return read(out);
    }

private:
    std::string gpg(std::vector<std::string> args) { return gpg_in(home_.path(), std::move(args)); }
    // gpg's own complaints go to a file in its home, so that a failure can say why. A failed run
    // is tried again: gpg's agent, slow to start or answer on a loaded machine, fails it.
    static std::string gpg_in(const std::filesystem::path& home, std::vector<std::string> args) {
        const auto errors = (home / "gpg-errors.txt").string();
        std::vector<std::string> all{"sh", "-c", "f=$1; shift; exec \"$@\" 2>\"$f\"", "sh", errors,
                                     "gpg", "--homedir", home.string(), "--batch", "--no-tty",
                                     "--pinentry-mode", "loopback", "--passphrase", ""};
        all.insert(all.end(), args.begin(), args.end());
        for (int attempt = 1;; ++attempt) {
            auto ran = testing_support::run(all);
            if (ran.status == 0) return ran.out;
            const auto said = testing_support::read_text(errors);
            // A failed answer can come after the key was made: the next try then finds it there.
            if (attempt > 1 && said.find("already exists") != std::string::npos) return ran.out;
            // Every failure seen from a starved agent names it differently ("agent", "Connection
            // reset by peer", "error getting the KEK: End of file"); a real fault fails each time.
            if (attempt < 3) {
                std::this_thread::sleep_for(std::chrono::seconds(2));
                continue;
            }
            throw std::runtime_error("gpg failed: " + said);
        }
    }
    std::vector<std::string> fingerprints() {
        std::vector<std::string> out;
        std::istringstream in(gpg({"--with-colons", "--fingerprint", "--list-keys"}));
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("fpr:")) continue;
            std::vector<std::string> fields;
            std::istringstream parts(line);
            for (std::string f; std::getline(parts, f, ':');) fields.push_back(f);
            out.push_back(fields.at(9));
        }
        return out;
    }
    TempDir home_;
    std::string primary_, subkey_, expired_, revoked_, other_;
    std::string armored_;
};

// A check's options with every address on the loopback feed at `base` (the tests' server, whose
// test video is media/silence.wav under its root) and `key` trusted.
inline updater::Options loopback_feed(const std::string& base, const TestKey& key) {
    updater::Options o;
    o.api_base = o.web_base = o.download_base = base;
    o.test_page = base + "/test-video/media/silence.wav";
    o.trust = key.trust();
    return o;
}

}  // namespace updater_test
