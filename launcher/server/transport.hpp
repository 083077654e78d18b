#pragma once
// The HTTP transport beneath the Server: listeners, connections and the reply writing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/request.hpp"
#include "util/error.hpp"

struct TransportOptions {
  std::function<void(const std::string&)> log;  // network errors worth a log line
  std::chrono::milliseconds headerTimeout{20000};
  std::chrono::milliseconds idleTimeout{30000};
  size_t headerLimit = 65536;
  // The most body bytes the request's route takes, when it takes a body and its gate lets the
  // request through; the transport then reads that body before the handler runs.
  std::function<std::optional<size_t>(const Request&)> bodyLimit;
  // True when the request's handler never blocks: it then runs on an I/O thread.
  std::function<bool(const Request&)> runsInline;
};

class Transport {
 public:
  using Handler = std::function<Reply(Request&)>;
  static std::unique_ptr<Transport> create(TransportOptions opts, Handler handler);
  virtual ~Transport() = default;
  // Exclusive listener on a loopback address ("127.0.0.1" or "::1").
  virtual Status listen(const std::string& address, int port) = 0;
  // A listening socket that this process's starter handed to it, on that address.
  virtual Status adopt(intptr_t nativeSocket, const std::string& address) = 0;
  // The listening sockets, to hand on to a program this process starts.
  virtual std::vector<intptr_t> listenerHandles() const = 0;
  virtual void start() = 0;
  // No new requests are taken; requests in flight get up to `grace`. False when handlers
  // still run after it: they may still use what the handler uses. The listeners stay bound
  // (new connections are closed at once) until closeListeners().
  virtual bool shutdown(std::chrono::milliseconds grace) = 0;
  virtual void closeListeners() = 0;
};
