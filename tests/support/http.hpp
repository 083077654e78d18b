#pragma once
// A raw HTTP/1.1 client for tests: sends exactly the request it is given.
#include <map>
#include <string>
#include <vector>

struct HttpResult {
  int status = 0;                              // 0: no reply (connection closed or failed)
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string raw;
};

// Sends `request` as is to 127.0.0.1:<port> and reads the reply until the server closes
// or a full reply arrived (by Content-Length); `head` reads no body. A timeoutMs below 0
// waits as long as the server keeps the connection open.
HttpResult rawHttp(int port, const std::string& request, bool head = false, int timeoutMs = 10000);

// A request with Host "localhost:<port>" unless headers name another Host; a body gets a
// Content-Length. It waits for the reply however long the server works on it (a body of
// megabytes on a loaded machine may take seconds): the server answers or closes.
HttpResult http(int port, const std::string& method, const std::string& target,
                const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

// A free loopback port (bound once and released): free on 127.0.0.1 and, where the system
// has an IPv6 loopback, on [::1] too.
int freeLoopbackPort();
// Whether listeners could bind 127.0.0.1:port and [::1]:port now (127.0.0.1 alone where there
// is no IPv6 loopback).
bool loopbackPortFree(int port);
