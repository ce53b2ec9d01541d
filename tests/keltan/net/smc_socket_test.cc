/*
 * Runs the SMC client and server in two settings. First they meet the kernel as it is, where
 * connect and bind must fail with a definite errno. Then they get a replacement socket function
 * that records its arguments in a shared list and returns a plain TCP socket, so a real loopback
 * exchange can take place before the list is compared with the expected values.
 */
#include "keltan/net/smc_socket.h"

#include <vector>

#include "socket_fixture.h"

namespace keltan::net {
namespace {

using testing::RuntimeTest;

class SMCSocketTest : public RuntimeTest {};

TEST_F(SMCSocketTest, FailsWhereTheKernelLacksTheFamily) {
    // This machine has no AF_SMC; there is no fall-back to TCP.
    std::unique_ptr<ISocketServer> tcp(new_tcp_socket_server());
    // A live TCP listener stands behind this endpoint, so a client that quietly fell back to TCP
    // would connect and break the null check.
    const EndPoint ep = testing::listen_on_loopback(tcp.get());
    std::unique_ptr<ISocketClient> client(new_smc_socket_client());
    EXPECT_EQ(client->connect(ep), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    std::unique_ptr<ISocketServer> server(new_smc_socket_server());
    EXPECT_EQ(server->bind(testing::LOOPBACK), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
    EXPECT_EQ(server->bind("/tmp/never-made"), -1);
    EXPECT_EQ(errno, ENOSYS);
}

struct SocketCall {
    int domain, type, protocol;
};
std::vector<SocketCall> calls;

// Records the call and stands in a TCP socket of the matching family.
int tcp_in_place_of_smc(int domain, int type, int protocol) {
    calls.push_back({domain, type, protocol});
    // The protocol picks the family: 1 gives an IPv6 socket, anything else IPv4. The type passes
    // through unchanged, flags included.
    return ::socket(protocol == 1 ? AF_INET6 : AF_INET, type, 0);
}

TEST_F(SMCSocketTest, FamilyAndProtocolFollowTheEndpoint) {
    calls.clear();
    for (const char* addr : {"::1", "127.0.0.1"}) {
        SCOPED_TRACE(addr);
        SMCSocketServer server(tcp_in_place_of_smc);
        ASSERT_EQ(server.bind(EndPoint(IPAddr(addr), 0)), 0);
        ASSERT_EQ(server.listen(), 0);
        EndPoint ep;
        ASSERT_EQ(server.getsockname(ep), 0);
        SMCSocketClient client(tcp_in_place_of_smc);
        std::unique_ptr<ISocketStream> near(client.connect(ep));
        ASSERT_NE(near, nullptr);
        std::unique_ptr<ISocketStream> far(server.accept());
        char buf[4] = "smc";
        EXPECT_EQ(near->write(buf, 4), 4);
        EXPECT_EQ(far->read(buf, 4), 4);
    }
    ASSERT_EQ(calls.size(), 4u);
    const int expected_protocol[] = {1, 1, 0, 0};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].domain, kAfSmc);
        EXPECT_EQ(calls[i].type & SOCK_STREAM, SOCK_STREAM);
        EXPECT_EQ(calls[i].protocol, expected_protocol[i]);
    }
}

}  // namespace
}  // namespace keltan::net
