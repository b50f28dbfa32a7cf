// The client address of log lines: forwarding headers count only as far as trusted proxies
// vouch for them.
#include "front/client_address.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace tavro::front {
namespace {

// A text that does not parse fails the expectation but not the whole test: it is left out of the
// list, so the empty optional is never dereferenced.
std::vector<IpNetwork> Networks(const std::vector<std::string>& texts) {
    std::vector<IpNetwork> out;
    for (const std::string& text : texts) {
        std::optional<IpNetwork> network = IpNetwork::Parse(text);
        EXPECT_TRUE(network.has_value()) << text;
        if (network) out.push_back(*network);
    }
    return out;
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromTrustedProxies) {
    const std::vector<IpNetwork> defaults = ServerConfig::DefaultTrustedProxies();
    const std::vector<IpNetwork> everyone = Networks({"0.0.0.0/0", "::/0"});
    struct Case {
        std::string name;
        // Borrowed from the lists declared in this test, which must outlive the table.
        const std::vector<IpNetwork>* trusted;
        std::string peer;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string client;
    };
    const std::vector<IpNetwork> none;
    const Case cases[] = {
        {"direct public client",
         &defaults,
         "203.0.113.50",
         {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "198.51.100.2"}},
         "203.0.113.50"},
        {"direct public IPv6 client",
         &defaults,
         "2001:db8::5",
         {{"X-Real-IP", "10.1.1.1"}},
         "2001:db8::5"},
        {"loopback proxy",
         &defaults,
         "127.0.0.1",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "198.51.100.1"},
        {"mapped form of a private proxy",
         &defaults,
         "::ffff:10.0.0.2",
         {{"X-Forwarded-For", "198.51.100.1"}},
         "198.51.100.1"},
        {"chain of trusted proxies",
         &defaults,
         "10.0.0.2",
         {{"X-Forwarded-For", " 2001:db8::1 , 10.0.0.9"}},
         "2001:db8::1"},
        // What is left of the first untrusted entry, the client wrote itself.
        {"forged entry on the left",
         &defaults,
         "10.0.0.2",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.1, 10.0.0.9"}},
         "198.51.100.1"},
        {"garbage on the left",
         &defaults,
         "10.0.0.2",
         {{"X-Forwarded-For", "unknown, 198.51.100.1"}},
         "198.51.100.1"},
        {"all entries trusted",
         &defaults,
         "10.0.0.2",
         {{"X-Forwarded-For", "10.0.0.5, 192.168.1.1"}},
         "10.0.0.5"},
        {"garbage within the walk",
         &defaults,
         "10.0.0.2",
         {{"X-Forwarded-For", "198.51.100.1, unknown"}, {"X-Real-IP", "198.51.100.7"}},
         "198.51.100.7"},
        {"empty entry", &defaults, "10.0.0.2", {{"X-Forwarded-For", ", 10.0.0.9"}}, "10.0.0.2"},
        {"no headers", &defaults, "10.0.0.2", {}, "10.0.0.2"},
        {"nobody trusted", &none, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.1"}}, "127.0.0.1"},
        {"everybody trusted",
         &everyone,
         "203.0.113.50",
         {{"X-Forwarded-For", "6.6.6.6, 198.51.100.1"}},
         "6.6.6.6"},
    };
    for (const Case& c : cases) {
        // A new request for each case, so that no header carries over from the case before.
        http::Request request;
        for (const auto& [name, value] : c.headers) request.headers.Add(name, value);
        EXPECT_EQ(ClientAddress(c.peer, request, *c.trusted), c.client) << c.name;
    }
}

}  // namespace
}  // namespace tavro::front
