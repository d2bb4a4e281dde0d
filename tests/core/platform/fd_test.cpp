// The owned descriptor: whatever it is handed, each descriptor it held is closed exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/platform/fd.hpp"

namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, ResetClosesWhatItGivesUpAndKeepsWhatItTakes) {
    enum class Take { Same, Other, Nothing };
    struct Case {
        const char* name;
        Take take;
        bool first_open_after;
    };
    const Case cases[] = {
        {"its own descriptor", Take::Same, true},
        {"another descriptor", Take::Other, false},
        {"nothing", Take::Nothing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(first, 0);
        ASSERT_GE(second, 0);
        {
            platform::Fd fd(first);
            const int taken = c.take == Take::Same ? first : c.take == Take::Other ? second : -1;
            if (c.take != Take::Other) ::close(second);
            fd.reset(taken);
            EXPECT_EQ(fd.get(), taken);
            EXPECT_EQ(is_open(first), c.first_open_after);
            // Dropping the owner closes what it holds; a second close would answer EBADF here
            // or, worse, close a descriptor opened meanwhile.
            EXPECT_EQ(fd.close(), 0);
            if (taken >= 0) {
                EXPECT_FALSE(is_open(taken));
            }
        }
        EXPECT_FALSE(is_open(first));
    }
}

}  // namespace
