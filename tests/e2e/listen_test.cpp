// The workers' listening sockets share the port among themselves only: a port another
// process listens on fails the start, even when that process lets others share it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/http_call.hpp"
#include "support/tavro_process.hpp"
#include "support/temp_dir.hpp"

namespace tavro::test {
namespace {

// Listens on `port` of every IPv4 or IPv6 address with SO_REUSEPORT set; -1 on failure.
int ListenSharing(int port, bool v6) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int bound = -1;
    if (v6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_any;
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    if (bound != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Listen, APortSharedByAnotherProcessFailsTheStart) {
    for (const bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
        TempDir dir;
        dir.Write("config.yaml", "server:\n  key: k\n  workers: 4\n");
        const int port = FreePort();
        const int holder = ListenSharing(port, v6);
        ASSERT_GE(holder, 0);
        TavroOptions options;
        options.args = {std::to_string(port)};
        options.working_dir = dir.path().string();
        TavroProcess tavro(options);
        EXPECT_EQ(tavro.WaitForExit(), 1);
        const auto lines = tavro.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "✗ 启动失败: listen tcp :" + std::to_string(port) +
                                    ": bind: address already in use");
        ::close(holder);
    }
}

TEST(Listen, EveryWorkerServesTheConnectionsItTakes) {
    TempDir dir;
    dir.Write("config.yaml", "server:\n  key: k\n  workers: 4\n  max_connections: 40\n");
    const int port = FreePort();
    TavroOptions options;
    options.args = {std::to_string(port)};
    options.working_dir = dir.path().string();
    TavroProcess tavro(options);
    ASSERT_TRUE(tavro.WaitForPort(port));
    // New connections one after another: the system spreads them over the four sockets.
    for (int i = 0; i < 32; ++i) {
        auto reply = Call(port, "GET", "/health");
        ASSERT_TRUE(reply) << "connection " << i;
        EXPECT_EQ(reply->status, 200);
    }
}

}  // namespace
}  // namespace tavro::test
