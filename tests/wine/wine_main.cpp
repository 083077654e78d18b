// The Windows platform tests under Wine. Started as a stand-in child of the process and peer
// tests, the program runs no test and waits until it is ended (at most a minute):
//   --serve / --child          just waits
//   --connect <address> <port> first connects to that loopback listener and keeps the connection
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstring>
#include <string>

namespace {
int standIn(int argc, char** argv) {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket held(ioc);
  for (int i = 1; i + 2 < argc; ++i)
    if (std::strcmp(argv[i], "--connect") == 0) {
      boost::system::error_code ec;
      held.connect({boost::asio::ip::make_address(argv[i + 1]), static_cast<unsigned short>(std::stoi(argv[i + 2]))},
                   ec);
      if (ec) return 1;
    }
  Sleep(60000);
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--serve") == 0 || std::strcmp(argv[i], "--child") == 0 ||
        std::strcmp(argv[i], "--connect") == 0)
      return standIn(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
