// What the main listener counts on instead of a system call per connection: the accepted
// socket inherits TCP_NODELAY from the listening one, and the accept's peer address is the
// one the socket would report.
#include "front/listener.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace tavro::front {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct ListenCase {
    const char* listen;      // address given to ListenOn
    const char* connect_to;  // address the client connects to
};

TEST(Listener, AcceptedSocketTakesNoDelayAndPeerFromTheAccept) {
    const ListenCase cases[] = {{"127.0.0.1", "127.0.0.1"}, {"::", "127.0.0.1"}, {"::", "::1"}};
    for (const ListenCase& c : cases) {
        SCOPED_TRACE(std::string(c.listen) + " <- " + c.connect_to);
        asio::io_context io;
        tcp::acceptor acceptor(io);
        ASSERT_TRUE(ListenOn(acceptor, asio::ip::make_address(c.listen), 0));
        for (const bool no_delay : {false, true}) {
            SCOPED_TRACE(no_delay ? "with TCP_NODELAY" : "without");
            acceptor.set_option(tcp::no_delay(no_delay));
            tcp::socket client(io);
            boost::system::error_code ec;
            client.connect({asio::ip::make_address(c.connect_to), acceptor.local_endpoint().port()},
                           ec);
            if (ec && std::string(c.connect_to) == "::1") GTEST_SKIP() << "no IPv6 loopback";
            ASSERT_FALSE(ec) << ec.message();
            tcp::endpoint peer;
            tcp::socket accepted = acceptor.accept(peer);
            tcp::no_delay option;
            accepted.get_option(option);
            EXPECT_EQ(option.value(), no_delay);
            EXPECT_EQ(peer, accepted.remote_endpoint());
            EXPECT_EQ(peer.port(), client.local_endpoint().port());
        }
    }
}

}  // namespace
}  // namespace tavro::front
