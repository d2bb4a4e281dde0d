// A folder served on loopback by our own HTTP server inside the benchmark's process.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/net/httpd.hpp"

namespace bench {

// Every file of `root` served with one content type, every answer held back by `latency` first. The tests' python server tops out near 60 MB/s over 16 connections
// (one interpreter lock), so with it every side would measure the server.
class Site {
public:
    Site(const std::filesystem::path& root, std::chrono::milliseconds latency,
         std::string type = "application/octet-stream") {
        httpd::Router router;
        router.get("/*name", [root, latency, type](httpd::Request& r) {
            std::this_thread::sleep_for(latency);
            return httpd::serve_file(r, root, r.param("name"), type);
        });
        auto listener = httpd::Listener::bind("127.0.0.1", 0);
        port_ = listener.port();
        server_ = httpd::Server::start(std::move(listener), std::move(router), {.workers = 32, .io_threads = 4});
    }
    [[nodiscard]] std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<httpd::Server> server_;
};

}  // namespace bench
