// The packet layer over a socket: what the peer sent before it went still counts, and
// its going is seen in the same read.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "debug/Rsp.h"

namespace vboard::debug::testing {
namespace {

TEST(Rsp, APeerThatSendsAndGoesAtOnceIsSeenGoneWithItsPacketKept) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const std::string bytes = "$g#67$m2000";  // a whole packet, then a broken one
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    Rsp rsp(fds[0], 4096);
    rsp.setNoAck(true);  // nobody is there to read a `+`
    EXPECT_FALSE(rsp.receive());
    RspEvent e;
    ASSERT_TRUE(rsp.next(e));
    EXPECT_EQ(e.kind, RspEvent::Kind::Packet);
    EXPECT_EQ(e.data, "g");
    EXPECT_FALSE(rsp.next(e));
    ::close(fds[0]);
}

}  // namespace
}  // namespace vboard::debug::testing
