// The owner of a loopback connection's other end: the row matching and the verdict on made-up
// TCP tables and lookups, then real connections from this process and from another one.
// Wine 8 keeps every socket in its server process and so names no owner in its TCP table;
// there the connection is let in unchecked, and the user comparison is checked directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iphlpapi.h>

#include "platform/platform.hpp"
#include "platform/windows/peer_windows.hpp"
#include "wine_child.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
sockaddr_storage endpoint(const char* address, int port) {
  sockaddr_storage s{};
  tcp::endpoint e(asio::ip::make_address(address), static_cast<unsigned short>(port));
  std::memcpy(&s, e.data(), e.size());
  return s;
}

struct Row {
  const char* local;
  int localPort;
  const char* remote;
  int remotePort;
  DWORD pid;
};

// A table as GetExtendedTcpTable writes it, for the family of the rows' addresses.
std::vector<char> table(bool v6, const std::vector<Row>& rows) {
  size_t rowSize = v6 ? sizeof(MIB_TCP6ROW_OWNER_PID) : sizeof(MIB_TCPROW_OWNER_PID);
  size_t head = v6 ? offsetof(MIB_TCP6TABLE_OWNER_PID, table) : offsetof(MIB_TCPTABLE_OWNER_PID, table);
  std::vector<char> bytes(head + rowSize * rows.size());
  DWORD n = DWORD(rows.size());
  std::memcpy(bytes.data(), &n, sizeof n);
  for (size_t i = 0; i < rows.size(); ++i) {
    sockaddr_storage l = endpoint(rows[i].local, rows[i].localPort), r = endpoint(rows[i].remote, rows[i].remotePort);
    char* at = bytes.data() + head + i * rowSize;
    if (v6) {
      MIB_TCP6ROW_OWNER_PID row{};
      std::memcpy(row.ucLocalAddr, &reinterpret_cast<sockaddr_in6&>(l).sin6_addr, 16);
      std::memcpy(row.ucRemoteAddr, &reinterpret_cast<sockaddr_in6&>(r).sin6_addr, 16);
      row.dwLocalPort = reinterpret_cast<sockaddr_in6&>(l).sin6_port;
      row.dwRemotePort = reinterpret_cast<sockaddr_in6&>(r).sin6_port;
      row.dwState = MIB_TCP_STATE_ESTAB;
      row.dwOwningPid = rows[i].pid;
      std::memcpy(at, &row, sizeof row);
    } else {
      MIB_TCPROW_OWNER_PID row{};
      row.dwLocalAddr = reinterpret_cast<sockaddr_in&>(l).sin_addr.s_addr;
      row.dwRemoteAddr = reinterpret_cast<sockaddr_in&>(r).sin_addr.s_addr;
      row.dwLocalPort = reinterpret_cast<sockaddr_in&>(l).sin_port;
      row.dwRemotePort = reinterpret_cast<sockaddr_in&>(r).sin_port;
      row.dwState = MIB_TCP_STATE_ESTAB;
      row.dwOwningPid = rows[i].pid;
      std::memcpy(at, &row, sizeof row);
    }
  }
  return bytes;
}

const char* verdictName(PeerVerdict v) {
  switch (v) {
    case PeerVerdict::sameUser: return "same user";
    case PeerVerdict::ownersUnnamed: return "owners unnamed";
    default: return "refused";
  }
}
}  // namespace

// The server (port 8800) has accepted a connection from the client's port 50000; the table
// holds the server's end, the client's end and unrelated rows. Users: 100 and 200 are this
// user's processes, 300 another user's, 400 one that cannot be opened.
TEST(PeerUser, RowMatchingAndVerdictOnMadeUpTables) {
  const std::map<uint32_t, std::optional<bool>> users = {{100, true}, {200, true}, {300, false}, {400, std::nullopt}};
  auto sameUser = [&](uint32_t pid) -> std::optional<bool> {
    auto it = users.find(pid);
    return it == users.end() ? std::nullopt : it->second;
  };
  struct Case {
    const char* what;
    bool v6;
    std::vector<Row> rows;
    PeerVerdict verdict;
  } cases[] = {
      {"this user's client", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       PeerVerdict::sameUser},
      {"another user's client", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 300}},
       PeerVerdict::refused},
      {"a client that cannot be opened", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 400}},
       PeerVerdict::refused},
      {"a client process that is gone", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 500}},
       PeerVerdict::refused},
      // Only the exact row counts: not the server's own end, nor rows one part off.
      {"no row of the client's end", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100},
        {"127.0.0.2", 50000, "127.0.0.1", 8800, 200},
        {"127.0.0.1", 50001, "127.0.0.1", 8800, 200},
        {"127.0.0.1", 50000, "127.0.0.2", 8800, 200},
        {"127.0.0.1", 50000, "127.0.0.1", 8801, 200}},
       PeerVerdict::refused},
      {"an empty table", false, {}, PeerVerdict::refused},
      // Pid 0 where the server's own end is named: a closing connection, or one the system hides.
      {"no owner while the server's end is named", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 0}},
       PeerVerdict::refused},
      // Wine in a burst: another connection of the server is named while its process holds it.
      {"no owner of either end, another connection named", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 0},
        {"127.0.0.1", 8800, "127.0.0.1", 50002, 100}},
       PeerVerdict::ownersUnnamed},
      {"a table that names no owners", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 0}},
       PeerVerdict::ownersUnnamed},
      {"a table without owners and without the row", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}},
       PeerVerdict::refused},
      {"IPv6, this user's client", true,
       {{"::1", 8800, "::1", 50000, 100}, {"::1", 50000, "::1", 8800, 200}},
       PeerVerdict::sameUser},
      {"IPv6, another user's client", true,
       {{"::1", 8800, "::1", 50000, 100}, {"::1", 50000, "::1", 8800, 300}},
       PeerVerdict::refused},
      {"IPv6, a neighbouring address", true,
       {{"::1", 8800, "::1", 50000, 100}, {"::2", 50000, "::1", 8800, 200}},
       PeerVerdict::refused},
      {"IPv6, no owners named", true,
       {{"::1", 8800, "::1", 50000, 0}, {"::1", 50000, "::1", 8800, 0}},
       PeerVerdict::ownersUnnamed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* loopback = c.v6 ? "::1" : "127.0.0.1";
    auto lookup = findTcpOwner(table(c.v6, c.rows), endpoint(loopback, 50000), endpoint(loopback, 8800));
    ASSERT_TRUE(lookup.has_value());
    EXPECT_STREQ(verdictName(peerVerdict(lookup, sameUser)), verdictName(c.verdict));
  }
  // A table that claims more rows than it holds, or ends of two families, are no lookup.
  std::vector<char> cut = table(false, {{"127.0.0.1", 50000, "127.0.0.1", 8800, 200}});
  cut.resize(cut.size() - 1);
  EXPECT_EQ(findTcpOwner(cut, endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 8800)), std::nullopt);
  EXPECT_EQ(findTcpOwner({}, endpoint("127.0.0.1", 50000), endpoint("127.0.0.1", 8800)), std::nullopt);
  EXPECT_EQ(findTcpOwner(table(true, {}), endpoint("::1", 50000), endpoint("127.0.0.1", 8800)), std::nullopt);
  EXPECT_EQ(peerVerdict(std::nullopt, sameUser), PeerVerdict::refused);
}

TEST(PeerUser, ConnectionsFromThisProcessAndAChild) {
  asio::io_context ioc;
  std::vector<std::string> notes;
  auto note = [&](const std::string& line) { notes.push_back(line); };
  bool ownersKnown = false;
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
    auto owner = tcpPeerOwner(mine.native_handle());
    ASSERT_TRUE(owner.has_value());
    ASSERT_TRUE(owner->found);
    ownersKnown = owner->ownEndNamed;
    if (ownersKnown) {
      EXPECT_EQ(owner->pid, GetCurrentProcessId());
      // Our own end of it, seen from the peer: the same process.
      EXPECT_EQ(tcpPeerOwner(client.native_handle())->pid, GetCurrentProcessId());
    } else {
      std::printf("note: this system's TCP table names no owners\n");
      EXPECT_EQ(owner->pid, 0u);
    }
    EXPECT_TRUE(peerSameUser(static_cast<intptr_t>(mine.native_handle()), note));

    WineChild child(selfPath(), {"--connect", address, std::to_string(port)});
    ASSERT_TRUE(child.started());
    tcp::socket theirs = listener.accept();
    if (ownersKnown) {
      EXPECT_EQ(tcpPeerOwner(theirs.native_handle())->pid, child.pid());
    }
    EXPECT_EQ(processOfSameUser(child.pid()), true);
    EXPECT_TRUE(peerSameUser(static_cast<intptr_t>(theirs.native_handle()), note));
  }
  // Where the owners are unnamed, the log hears of it once.
  EXPECT_EQ(notes.size(), ownersKnown ? 0u : 1u);
  // When nothing can be found out, the connection is refused.
  EXPECT_EQ(processOfSameUser(0x7ffffff0), std::nullopt);
  tcp::socket unconnected(ioc);
  unconnected.open(tcp::v4());
  EXPECT_EQ(tcpPeerOwner(unconnected.native_handle()), std::nullopt);
  EXPECT_FALSE(peerSameUser(static_cast<intptr_t>(unconnected.native_handle())));
}
