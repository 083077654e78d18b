// The owner of a loopback connection's other end, from this process and from another one.
// Wine 8 keeps every socket in its server process and so names no owner in its TCP table;
// there the connection is allowed as unknown, and the user comparison is checked directly.
#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/platform.hpp"
#include "platform/windows/peer_windows.hpp"
#include "wine_child.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(PeerUser, ConnectionsFromThisProcessAndAChild) {
  asio::io_context ioc;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    tcp::acceptor listener(ioc);
    boost::system::error_code ec;
    tcp::endpoint at(asio::ip::make_address(address), 0);
    listener.open(at.protocol(), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(8, ec);
    if (ec && std::string(address) == "::1") continue;  // no IPv6 loopback here
    ASSERT_FALSE(ec) << ec.message();
    int port = listener.local_endpoint().port();

    tcp::socket client(ioc);
    client.connect(tcp::endpoint(at.address(), port));
    tcp::socket mine = listener.accept();
    auto owner = tcpPeerPid(mine.native_handle());
    bool ownersKnown = owner.has_value();
    if (ownersKnown) {
      EXPECT_EQ(owner, GetCurrentProcessId());
      // Our own end of it, seen from the peer: the same process.
      EXPECT_EQ(tcpPeerPid(client.native_handle()), GetCurrentProcessId());
    } else {
      std::printf("note: this system's TCP table names no owners\n");
    }
    EXPECT_TRUE(peerSameUser(static_cast<intptr_t>(mine.native_handle())));

    WineChild child(selfPath(), {"--connect", address, std::to_string(port)});
    ASSERT_TRUE(child.started());
    tcp::socket theirs = listener.accept();
    if (ownersKnown) EXPECT_EQ(tcpPeerPid(theirs.native_handle()), child.pid());
    EXPECT_EQ(processOfSameUser(child.pid()), true);
    EXPECT_TRUE(peerSameUser(static_cast<intptr_t>(theirs.native_handle())));
  }
  // When nothing can be found out, the connection is allowed.
  EXPECT_EQ(processOfSameUser(0x7ffffff0), std::nullopt);
  tcp::socket unconnected(ioc);
  unconnected.open(tcp::v4());
  EXPECT_EQ(tcpPeerPid(unconnected.native_handle()), std::nullopt);
  EXPECT_TRUE(peerSameUser(static_cast<intptr_t>(unconnected.native_handle())));
}
