// The Windows platform tests under Wine. Started as a stand-in child of the process and peer
// tests, the program runs no test and waits until it is ended (at most a minute):
//   --serve / --child          just waits
//   --connect <address> <port> first connects to that loopback listener and keeps the connection
//   --listen <address> <port>  listens there and keeps every connection it takes
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {
int standIn(int argc, char** argv) {
  using boost::asio::ip::tcp;
  boost::asio::io_context ioc;
  tcp::socket held(ioc);
  tcp::acceptor listener(ioc);
  std::vector<tcp::socket> taken;
  for (int i = 1; i + 2 < argc; ++i) {
    if (std::strcmp(argv[i], "--connect") != 0 && std::strcmp(argv[i], "--listen") != 0) continue;
    tcp::endpoint at(boost::asio::ip::make_address(argv[i + 1]), static_cast<unsigned short>(std::stoi(argv[i + 2])));
    boost::system::error_code ec;
    if (std::strcmp(argv[i], "--connect") == 0) held.connect(at, ec);
    if (std::strcmp(argv[i], "--listen") == 0) {
      listener.open(at.protocol(), ec);
      if (!ec) listener.bind(at, ec);
      if (!ec) listener.listen(8, ec);
      if (!ec) std::thread([&] {
          for (;;) {
            boost::system::error_code failed;
            tcp::socket s(ioc);
            listener.accept(s, failed);
            if (failed) return;
            taken.push_back(std::move(s));
          }
        }).detach();
    }
    if (ec) return 1;
  }
  Sleep(60000);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0 || std::strcmp(argv[i], "--child") == 0 ||
        std::strcmp(argv[i], "--connect") == 0 || std::strcmp(argv[i], "--listen") == 0)
      return standIn(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
