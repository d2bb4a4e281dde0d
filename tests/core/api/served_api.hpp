// What the control API's tests share: the API served on 127.0.0.1 over a core on a temporary
// data folder, and requests to it made with curl, with or without the token.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/api/api.hpp"
#include "core/base/i18n.hpp"
#include "support/core_support.hpp"
#include "support/curl.hpp"
#include "support/test_support.hpp"

namespace api_test {

class ServedApi : public ::testing::Test {
protected:
    void SetUp() override { i18n::set_current(i18n::Lang::ZhCN); }
    void TearDown() override { close(); }

    // Opens a core on `root`, with `adjust` applied to its options, and serves the API over it.
    void open(const std::filesystem::path& root, api::FocusHook focus = {},
              api::Services services = api::default_services(),
              const std::function<void(queue::Options&)>& adjust = {}) {
        auto o = testing_support::core_options(root);
        o.owner = true;
        if (adjust) adjust(o);
        core = queue::Core::open(std::move(o));
        served = api::serve(*core, std::move(focus), std::move(services));
    }
    void close() {
        served.server.reset();
        if (core) core->shutdown();
        core.reset();
    }

    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(served.info.port) + path;
    }
    [[nodiscard]] std::string bearer() const { return "Authorization: Bearer " + served.info.token; }

    testing_support::Fetched request(const std::string& method, const std::string& path,
                                     std::vector<std::string> headers,
                                     std::optional<std::string> body = std::nullopt) {
        std::vector<std::string> args{"-X", method};
        if (body) {
            // A file of its own per request, so that requests may run side by side.
            auto file = scratch.path() / ("body-" + std::to_string(++bodies) + ".bin");
            std::ofstream(file, std::ios::binary) << *body;
            args.insert(args.end(), {"--data-binary", "@" + file.string()});
        }
        for (auto& h : headers) args.insert(args.end(), {"-H", h});
        return testing_support::curl(scratch.path(), url(path), args);
    }
    testing_support::Fetched post(const std::string& path, const std::string& body, bool token = true,
                                  const std::string& type = "application/json") {
        std::vector<std::string> headers{"Content-Type: " + type};
        if (token) headers.push_back(bearer());
        return request("POST", path, headers, body);
    }
    testing_support::Fetched get(const std::string& path) { return request("GET", path, {bearer()}); }

    testing_support::ScopedEnv lang{"KLIPSO_LANG", "zh-CN"};
    testing_support::TempDir scratch;
    std::optional<queue::Core> core;
    api::Served served;

private:
    std::atomic<int> bodies{0};
};

}  // namespace api_test
