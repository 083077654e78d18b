#pragma once
// A small HTTP/1.1 client for talking to this product's server on the loopback port.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

struct httpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request to 127.0.0.1:<port> with Host "localhost:<port>"; the time-out covers the
// whole exchange. Nothing is sent when the socket that answers is not this user's: that is
// an error, and `othersSocket` (when given) is set.
Result<httpReply> loopbackRequest(int port, const std::string& method, const std::string& target,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const std::string& body, std::chrono::milliseconds timeout,
                                  bool* othersSocket = nullptr);
