// The owner of a loopback connection's other end, seen from the server (the peer it accepted)
// and from the client (the server it connected to): the row matching and the verdicts on
// made-up TCP tables and lookups, then real connections from and to this process and another.
// Wine 8 keeps every socket in its server process and so names no owner in its TCP table;
// there the connection is let in unchecked, and the user comparison is checked directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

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
    case PeerVerdict::undecided: return "undecided";
    default: return "refused";
  }
}

// Users of the made-up tables: 100 and 200 are this user's processes, 300 another user's,
// 400 one that cannot be opened; any other pid is a process that is gone.
std::optional<bool> madeUpUser(uint32_t pid) {
  static const std::map<uint32_t, std::optional<bool>> users = {
      {100, true}, {200, true}, {300, false}, {400, std::nullopt}};
  auto it = users.find(pid);
  return it == users.end() ? std::nullopt : it->second;
}
}  // namespace

// The server (port 8800) has accepted a connection from the client's port 50000; the table
// holds the server's end, the client's end and unrelated rows (users: madeUpUser).
TEST(PeerUser, RowMatchingAndVerdictOnMadeUpTables) {
  auto sameUser = madeUpUser;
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

// This process (client port 50000, pid 200) has connected to a server on port 8800: the
// connection table and the listener table as the system may show them (users: madeUpUser).
TEST(ServerOwner, VerdictOnMadeUpTables) {
  struct Case {
    const char* what;
    bool v6;
    std::vector<Row> conns, listeners;
    PeerVerdict verdict;
  } cases[] = {
      {"the server end named, this user's", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 100}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 100}},
       PeerVerdict::sameUser},
      // The end's row decides, whoever listens.
      {"the server end named, another user's", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 300}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 100}},
       PeerVerdict::refused},
      {"the server end's process cannot be opened", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 400}}, {{"127.0.0.1", 8800, "0.0.0.0", 0, 100}},
       PeerVerdict::refused},
      {"the server end's process is gone", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 500}}, {}, PeerVerdict::refused},
      // Not yet taken from the accept queue: the listener that will take it.
      {"in the accept queue, this user's listener", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 100}},
       PeerVerdict::sameUser},
      {"in the accept queue, another user's listener", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 300}},
       PeerVerdict::refused},
      {"no row of the end yet, this user's wildcard listener", false,
       {}, {{"0.0.0.0", 8800, "0.0.0.0", 0, 100}, {"127.0.0.1", 8801, "0.0.0.0", 0, 300}},
       PeerVerdict::sameUser},
      // A listener on the address itself takes the connection before a wildcard one.
      {"another user's listener on the address, this user's on the wildcard", false,
       {}, {{"0.0.0.0", 8800, "0.0.0.0", 0, 100}, {"127.0.0.1", 8800, "0.0.0.0", 0, 300}},
       PeerVerdict::refused},
      {"this user's listener on the address, another user's on the wildcard", false,
       {}, {{"0.0.0.0", 8800, "0.0.0.0", 0, 300}, {"127.0.0.1", 8800, "0.0.0.0", 0, 100}},
       PeerVerdict::sameUser},
      {"two listeners on the address, one of them another user's", false,
       {}, {{"127.0.0.1", 8800, "0.0.0.0", 0, 100}, {"127.0.0.1", 8800, "0.0.0.0", 0, 300}},
       PeerVerdict::refused},
      {"a listener that cannot be opened", false,
       {}, {{"127.0.0.1", 8800, "0.0.0.0", 0, 400}}, PeerVerdict::refused},
      // Wine: neither the end nor the listener names its process, whatever our own end shows.
      {"no owners named", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 0}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 0}},
       PeerVerdict::ownersUnnamed},
      {"no owners named but our own end's", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.1", 8800, "0.0.0.0", 0, 0}},
       PeerVerdict::ownersUnnamed},
      // The listener has closed since the accept; the end is named yet or it is not.
      {"no listener, the end unnamed where our own end is named", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 200}},
       {{"127.0.0.2", 8800, "0.0.0.0", 0, 100}, {"127.0.0.1", 8801, "0.0.0.0", 0, 100}},
       PeerVerdict::undecided},
      {"no listener and no owners named", false,
       {{"127.0.0.1", 8800, "127.0.0.1", 50000, 0}, {"127.0.0.1", 50000, "127.0.0.1", 8800, 0}}, {},
       PeerVerdict::ownersUnnamed},
      {"IPv6, the server end named, another user's", true,
       {{"::1", 8800, "::1", 50000, 300}}, {{"::1", 8800, "::", 0, 100}}, PeerVerdict::refused},
      {"IPv6, this user's wildcard listener", true,
       {}, {{"::", 8800, "::", 0, 100}}, PeerVerdict::sameUser},
      {"IPv6, another user's listener on the address", true,
       {}, {{"::", 8800, "::", 0, 100}, {"::1", 8800, "::", 0, 300}}, PeerVerdict::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const char* loopback = c.v6 ? "::1" : "127.0.0.1";
    sockaddr_storage server = endpoint(loopback, 8800), client = endpoint(loopback, 50000);
    auto end = findTcpOwner(table(c.v6, c.conns), server, client);
    auto listeners = listenerOwners(table(c.v6, c.listeners), server);
    ASSERT_TRUE(end && listeners);
    EXPECT_STREQ(verdictName(serverVerdict(ServerEndLookup{*end, *listeners}, madeUpUser)), verdictName(c.verdict));
  }
  // A table that could not be read is looked at again.
  EXPECT_EQ(serverVerdict(std::nullopt, madeUpUser), PeerVerdict::undecided);
  EXPECT_EQ(listenerOwners({}, endpoint("127.0.0.1", 8800)), std::nullopt);
}

// Undecided looks are made again until one decides or the wait has passed.
TEST(ServerOwner, LooksAgainUntilDecided) {
  int looks = 0;
  auto decidesOnThird = [&] { return ++looks < 3 ? PeerVerdict::undecided : PeerVerdict::sameUser; };
  EXPECT_EQ(lookUntilDecided(decidesOnThird, std::chrono::seconds(30)), PeerVerdict::sameUser);
  EXPECT_EQ(looks, 3);
  looks = 0;
  auto never = [&] { return ++looks, PeerVerdict::undecided; };
  EXPECT_EQ(lookUntilDecided(never, std::chrono::milliseconds(0)), PeerVerdict::refused);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(lookUntilDecided(never, std::chrono::milliseconds(30)), PeerVerdict::refused);
  EXPECT_GT(looks, 2);
}

// Connections to a listener of this process, before and after it takes them, and to one of
// another process of this user. (Another Windows user cannot be made under Wine: the made-up
// tables above stand in for that.)
TEST(ServerOwner, ServersOfThisProcessAndAChild) {
  asio::io_context ioc;
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    tcp::endpoint at(asio::ip::make_address(address), 0);
    tcp::acceptor listener(ioc);
    boost::system::error_code ec;
    listener.open(at.protocol(), ec);
    if (!ec) listener.bind(at, ec);
    if (!ec) listener.listen(8, ec);
    if (ec && std::string(address) == "::1") continue;  // no IPv6 loopback here
    ASSERT_FALSE(ec) << ec.message();
    tcp::endpoint server(at.address(), listener.local_endpoint().port());

    tcp::socket queued(ioc);
    queued.connect(server);
    auto seen = tcpServerOwner(queued.native_handle());
    ASSERT_TRUE(seen.has_value());
    std::printf("note: %s, in the accept queue: the end's row %s pid %u, listeners named %zu of %zu\n", address,
                seen->end.found ? "found" : "missing", seen->end.pid,
                size_t(std::count_if(seen->listeners.begin(), seen->listeners.end(), [](uint32_t p) { return p; })),
                seen->listeners.size());
    EXPECT_TRUE(serverSameUser(static_cast<intptr_t>(queued.native_handle()), std::chrono::seconds(5)));
    tcp::socket taken = listener.accept();
    EXPECT_TRUE(serverSameUser(static_cast<intptr_t>(queued.native_handle()), std::chrono::seconds(5)));

    // A listener of another process of this user, on a port picked here.
    unsigned short port = listener.local_endpoint().port();
    listener.close();
    WineChild child(selfPath(), {"--listen", address, std::to_string(port)});
    ASSERT_TRUE(child.started());
    tcp::socket theirs(ioc);
    for (int tries = 0; tries < 600; ++tries) {  // until the child listens
      theirs.close();
      theirs.connect(server, ec);
      if (!ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(serverSameUser(static_cast<intptr_t>(theirs.native_handle()), std::chrono::seconds(5)));
  }
  // A socket that is not connected: no look-up.
  tcp::socket unconnected(ioc);
  unconnected.open(tcp::v4());
  EXPECT_EQ(tcpServerOwner(unconnected.native_handle()), std::nullopt);
  EXPECT_FALSE(serverSameUser(static_cast<intptr_t>(unconnected.native_handle()), std::chrono::milliseconds(20)));
}
