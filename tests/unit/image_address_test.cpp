// Image fetches and internal addresses: which addresses count as internal, what the allow
// list lets through, and what a fetch of a client's address actually connects to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ip_network.hpp"
#include "config/config.hpp"
#include "relay/images.hpp"
#include "support/mock_server.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;

// Text that doesn't parse fails the running test but still yields a default IpAddress, so the
// caller carries on. ASSERT_TRUE can't be used here because it needs a function returning void.
IpAddress Address(const std::string& text) {
    std::optional<IpAddress> address = IpAddress::Parse(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(IpAddress{});
}

// Entries that don't parse are reported and left out, so the result can be shorter than the input.
// The order is kept.
std::vector<IpNetwork> Networks(const std::vector<std::string>& texts) {
    std::vector<IpNetwork> out;
    for (const std::string& text : texts) {
        std::optional<IpNetwork> network = IpNetwork::Parse(text);
        EXPECT_TRUE(network.has_value()) << text;
        if (network) out.push_back(*network);
    }
    return out;
}

TEST(IpNetwork, ParseAndContains) {
    struct Case {
        std::string network;
        std::string address;
        bool contained;
    };
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.2", true},
        {"10.0.0.0/8", "11.0.0.0", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // the mapped form of an IPv4 address
        {"172.16.0.0/12", "172.31.255.255", true},
        {"172.16.0.0/12", "172.32.0.0", false},
        {"100.64.0.0/10", "100.127.0.1", true},
        {"100.64.0.0/10", "100.128.0.1", false},
        {"192.0.2.7", "192.0.2.7", true},  // a bare address is one host
        {"192.0.2.7", "192.0.2.8", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "2001:db8::1", false},  // an IPv4 network holds no IPv6 address
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"::/0", "1.2.3.4", true},
    };
    for (const Case& c : cases) {
        std::optional<IpNetwork> network = IpNetwork::Parse(c.network);
        // This has to be an ASSERT because the next statement dereferences the optional. A failure
        // ends the whole test, not just this row.
        ASSERT_TRUE(network.has_value()) << c.network;
        EXPECT_EQ(network->Contains(Address(c.address)), c.contained)
            << c.network << " " << c.address;
    }
    for (const char* bad : {"", "10.0.0.1/8", "10.0.0.0/33", "fc00::/129", "10.0.0.0/", "10/8",
                            "127.1", "0x7f000001", "10.0.0.0/8x", "localhost", "fc00::1/7"}) {
        EXPECT_FALSE(IpNetwork::Parse(bad).has_value()) << bad;
    }
}

TEST(ImageAddressAllowed, InternalAddressesAreRefusedUnlessAllowed) {
    struct Case {
        std::string address;
        bool allowed_by_default;
        std::vector<std::string> allow;  // a list under which the answer is the opposite
    };
    const Case cases[] = {
        {"127.0.0.1", false, {"127.0.0.0/8"}},
        {"127.255.255.254", false, {"127.0.0.0/8"}},
        {"0.0.0.0", false, {"0.0.0.0/8"}},
        {"10.20.3.4", false, {"10.20.0.0/16"}},
        {"172.16.0.1", false, {"172.16.0.0/12"}},
        {"172.31.255.255", false, {"172.31.0.0/16"}},
        {"192.168.1.1", false, {"192.168.1.1"}},
        {"100.64.0.1", false, {"100.64.0.0/10"}},
        {"169.254.169.254", false, {"169.254.169.254/32"}},
        {"224.0.0.1", false, {"224.0.0.0/4"}},
        {"239.255.255.250", false, {"239.0.0.0/8"}},
        {"240.0.0.1", false, {"240.0.0.0/4"}},
        {"255.255.255.255", false, {"255.255.255.255"}},
        {"::1", false, {"::1/128"}},
        {"::", false, {"::/128"}},
        {"fc00::1", false, {"fc00::/7"}},
        {"fd12:3456::1", false, {"fd00::/8"}},
        {"fe80::1", false, {"fe80::/10"}},
        {"ff02::1", false, {"ff00::/8"}},
        // IPv4-mapped forms are the IPv4 address, and so is their allow entry.
        {"::ffff:127.0.0.1", false, {"127.0.0.0/8"}},
        {"::ffff:169.254.169.254", false, {"169.254.0.0/16"}},
        {"::ffff:10.0.0.1", false, {"::ffff:10.0.0.0/104"}},
        // NAT64 forms are classified and allowed by the IPv4 address they carry.
        {"64:ff9b::7f00:1", false, {"127.0.0.0/8"}},
        {"64:ff9b::a9fe:a9fe", false, {"169.254.0.0/16"}},
        {"64:ff9b::c0a8:101", false, {"64:ff9b::/96"}},
        // IPv4-compatible forms are refused whatever they carry; only their own network
        // lets them through.
        {"::127.0.0.1", false, {"::/96"}},
        {"::169.254.169.254", false, {"::a9fe:0/112"}},
        {"::8.8.8.8", false, {"::808:808"}},
        // Public addresses pass with or without a list.
        {"8.8.8.8", true, {"10.0.0.0/8"}},
        {"172.32.0.1", true, {}},
        {"100.128.0.1", true, {}},
        {"169.253.255.255", true, {}},
        {"223.255.255.255", true, {}},
        {"2001:4860:4860::8888", true, {"fc00::/7"}},
        {"::ffff:8.8.8.8", true, {}},
        {"64:ff9b::808:808", true, {}},
    };
    for (const Case& c : cases) {
        const IpAddress address = Address(c.address);
        // With an empty allow list, ImageAddressAllowed must be the exact negation of
        // IsInternalAddress; this check and the next hold the two together.
        EXPECT_EQ(IsInternalAddress(address), !c.allowed_by_default) << c.address;
        EXPECT_EQ(ImageAddressAllowed(address, {}), c.allowed_by_default) << c.address;
        // A list of other networks changes nothing.
        EXPECT_EQ(ImageAddressAllowed(address, Networks({"10.99.0.0/16", "fd99::/16"})),
                  c.allowed_by_default)
            << c.address;
        // An internal row must be let through by its list. A public row that has a list must
        // simply stay allowed, since a list adds permissions and doesn't restrict public
        // addresses. Rows with an empty list have nothing more to check.
        if (!c.allow.empty()) {
            EXPECT_TRUE(ImageAddressAllowed(address, Networks(c.allow))) << c.address;
        }
    }
}

// An HTTP server on a loopback address of the test's choice that counts connections and
// answers each with an image. It stands for an internal service that must not be reached.
class InternalServer {
  public:
    // Binds, listens and reads back the port before starting the thread, so Serve sees a finished
    // fd_ and port() is valid once construction ends. On failure the test is marked failed, no
    // thread starts and port_ stays 0.
    explicit InternalServer(const std::string& address) {
        const bool v6 = address.find(':') != std::string::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves the port at 0, which makes the kernel pick a free one.
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
            in4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        auto* raw = reinterpret_cast<sockaddr*>(&storage);
        // getsockname overwrites the same storage with the bound address, which is where the
        // chosen port is read from below. The || chain stops at the first failing call, so errno
        // still belongs to it when the message is built.
        if (fd_ < 0 || ::bind(fd_, raw, length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, raw, &length) != 0) {
            ADD_FAILURE() << "cannot listen on " << address << ": " << std::strerror(errno);
            return;
        }
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(raw)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(raw)->sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // The order matters: Serve must see the flag and finish before the descriptor it polls is
    // closed. The thread isn't joinable if the constructor gave up early, though the socket may
    // still need closing.
    ~InternalServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }

  private:
    // Runs on thread_ and handles one connection at a time, so a slow client delays the next one.
    void Serve() {
        while (!stop_) {
            pollfd waiting{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long an idle server takes to notice stop_. Timeouts and
            // errors both go back to the loop condition.
            if (::poll(&waiting, 1, 20) <= 0) continue;
            int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            // Counted straight after accept, before anything is read, so a client that connects
            // without sending a request still counts, and the count is already up when a client
            // receives its answer.
            ++connections_;
            // The request head, then one answer and the end of the connection.
            std::string head;
            char buffer[4096];
            pollfd reading{conn, POLLIN, 0};
            // The 2000 ms limit applies to each wait, not to the whole head. If the client stalls
            // or closes early, the loop ends and the answer is sent anyway.
            while (head.find("\r\n\r\n") == std::string::npos && ::poll(&reading, 1, 2000) > 0) {
                ssize_t got = ::read(conn, buffer, sizeof buffer);
                if (got <= 0) break;
                head.append(buffer, static_cast<size_t>(got));
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 6\r\n"
                "Connection: close\r\n\r\nsecret";
            (void)!::write(conn, answer.data(), answer.size());
            ::close(conn);
        }
    }

    // -1 means no socket was opened, which the destructor checks before closing.
    int fd_ = -1;
    int port_ = 0;
    // Set by the destructor on the test's thread and read by Serve on its own, hence atomic;
    // connections_ is shared in the other direction.
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

// The body "secret" that InternalServer sends, as a base64 data URL. Finding it in a part proves
// the fetch reached one of these servers.
constexpr const char* kSecretInline = "data:image/png;base64,c2VjcmV0";

// One image part in a content array, fetched as a request with the given configuration.
struct Fetched {
    std::string url_after;  // the part's address afterwards
    std::string log;
};

// Builds a content array with a single image_url part, runs ProcessImageContent on it to
// completion, then reads the part back along with whatever was written to stderr meanwhile.
Fetched FetchImage(const std::string& url, const std::string& config_yaml) {
    Result<Config> parsed = ParseConfigYaml(config_yaml);
    EXPECT_TRUE(parsed.ok()) << config_yaml;
    // A configuration that fails to parse has already been reported above; the default Config lets
    // the function finish.
    auto config = std::make_shared<const Config>(parsed ? std::move(*parsed) : Config{});
    // Declared before the client that uses it, so it is destroyed after it.
    asio::io_context io;
    http::HttpClient client(io);
    RequestContext context{client, config, {}};
    JsonArray parts{JsonValue(JsonObject())};
    parts[0].AsObject()->Set("type", "image_url");
    JsonObject image;
    image.Set("url", url);
    parts[0].AsObject()->Set("image_url", std::move(image));
    JsonValue content(std::move(parts));
    // Capture starts just before the fetch and ends after it, so the log holds this fetch's output
    // only.
    testing::internal::CaptureStderr();
    auto done = asio::co_spawn(io, ProcessImageContent(context, content), asio::use_future);
    // The coroutine makes progress only while run() is executing on this thread. Calling get()
    // first would block for good; afterwards the future is ready, and get() rethrows anything the
    // coroutine threw.
    io.run();
    done.get();
    Fetched fetch;
    fetch.log = testing::internal::GetCapturedStderr();
    // ProcessImageContent changes the part in place, so the result is looked up in the same
    // content value. A missing url becomes an empty string.
    const std::string* after =
        content.AsArray()->at(0).AsObject()->GetObject("image_url")->GetString("url");
    fetch.url_after = after ? *after : "";
    return fetch;
}

TEST(ImageFetch, InternalAddressesAreNotConnected) {
    InternalServer v4("127.0.0.1");
    InternalServer v4_other("127.0.0.2");
    InternalServer v6("::1");
    // An allowed server that sends the fetch on to an internal one.
    test::MockServer redirector([&](const test::MockRequest& request, test::MockConnection& conn) {
        // Every path other than /to-v6 leads to v4_other. The handler captures the servers by
        // reference, which holds because they are declared before the redirector and so outlive
        // it.
        const std::string target = request.path == "/to-v6"
                                       ? "http://[::1]:" + std::to_string(v6.port()) + "/s.png"
                                       : "http://127.0.0.2:" + std::to_string(v4_other.port());
        conn.Write(test::HttpResponse(302, {{"Location", target}}, ""));
    });
    const std::string p4 = std::to_string(v4.port());
    const std::string p6 = std::to_string(v6.port());
    const std::string allow_loopback = "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n";
    const std::string allow_redirector = "image_fetch_allow_networks: [\"127.0.0.1/32\"]\n";

    struct Case {
        std::string url;
        std::string config;
        // Refused: the addresses the warning may name (a name may try either first).
        std::vector<std::string> refused;
        InternalServer* reached;  // allowed: the server that answers
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://0x7f000001:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://2130706433:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://127.1:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://user:pw@127.0.0.1:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://[::1]:" + p6 + "/a.png", "", {"::1"}, nullptr},
        {"http://[::ffff:127.0.0.1]:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        {"http://localhost:" + p4 + "/a.png", "", {"127.0.0.1", "::1"}, nullptr},
        {"https://127.0.0.1:" + p4 + "/a.png", "", {"127.0.0.1"}, nullptr},
        // A list that names other networks still refuses loopback.
        {"http://127.0.0.1:" + p4 + "/a.png",
         "image_fetch_allow_networks: [\"10.20.0.0/16\", \"::1/128\"]\n",
         {"127.0.0.1"},
         nullptr},
        // Redirected from an allowed server to internal ones.
        {redirector.url() + "/to-v6", allow_redirector, {"::1"}, nullptr},
        {redirector.url() + "/to-v4", allow_redirector, {"127.0.0.2"}, nullptr},
        // Allowed by the list.
        {"http://127.0.0.1:" + p4 + "/a.png", allow_loopback, {}, &v4},
        {"http://[::ffff:127.0.0.1]:" + p4 + "/a.png", allow_loopback, {}, &v4},
        {"http://localhost:" + p4 + "/a.png", allow_loopback, {}, &v4},
        {"http://[::1]:" + p6 + "/a.png", "image_fetch_allow_networks: [\"::1\"]\n", {}, &v6},
        {redirector.url() + "/to-v4", allow_loopback, {}, &v4_other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url + " with " + c.config);
        // The servers live through all cases and their counters never reset, so each case compares
        // differences. The order here must match servers below.
        const int before[] = {v4.connections(), v4_other.connections(), v6.connections()};
        Fetched fetch = FetchImage(c.url, c.config);
        const int after[] = {v4.connections(), v4_other.connections(), v6.connections()};
        const InternalServer* servers[] = {&v4, &v4_other, &v6};
        for (int i = 0; i < 3; ++i) {
            // For a refused case reached is null and equals no server, so all three differences
            // must be 0. An allowed case needs exactly one connection, on the expected server.
            EXPECT_EQ(after[i] - before[i], servers[i] == c.reached ? 1 : 0) << "server " << i;
        }
        if (c.reached) {
            EXPECT_EQ(fetch.url_after, kSecretInline);
            // The logged size is the length of the base64 text: the 6-byte body becomes the 8
            // characters c2VjcmV0.
            EXPECT_NE(fetch.log.find("✅ 图片转换成功: image/png (8 bytes)\n"), std::string::npos)
                << fetch.log;
            continue;
        }
        // A refused image keeps the client's own URL, even when the refusal came after a redirect.
        EXPECT_EQ(fetch.url_after, c.url);
        bool warned = false;
        for (const std::string& address : c.refused) {
            warned = warned || fetch.log.find("⚠️ 图片处理失败: refused address " +
                                              address + "\n") != std::string::npos;
        }
        EXPECT_TRUE(warned) << fetch.log;
    }
}

}  // namespace
}  // namespace tavro
