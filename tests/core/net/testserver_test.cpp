#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.hpp"

// The shared loopback server that other tests lean on: files, ranges and the request log.
TEST(TestServerE2E, ServesRangesAndLogsRequests) {
    testing_support::TempDir dir;
    std::ofstream(dir / "a.txt") << "0123456789";
    testing_support::TestServer server(dir.path());
    auto out = dir / "out.txt";
    std::string cmd = "curl -s -H 'Range: bytes=2-4' -o '" + out.string() + "' " + server.url("/a.txt");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::string body((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(body, "234");
    auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("bytes=2-4"), std::string::npos);
}
