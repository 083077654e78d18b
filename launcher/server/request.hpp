#pragma once
// What the local server's handlers see of a request and give back, independent of the
// transport: handlers are plain functions from a request to a reply.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_message.hpp"

class Request {
 public:
  virtual ~Request() = default;
  virtual const std::string& method() const = 0;
  virtual const std::string& target() const = 0;  // as sent: escaped path and query
  virtual std::optional<std::string> header(std::string_view name) const = 0;  // first value
  // The body when it is acceptable: not over `limit` (a declared length over it is refused
  // unread; at most limit + 1 bytes are read) and read whole. Its storage goes back to the
  // connection for the next body when the value goes (move the bytes out to keep them).
  virtual std::optional<HttpBody> readBody(size_t limit) = 0;
  // The same body handed to `sink` piece by piece as it arrives, never held whole: its length
  // when it is acceptable. Pieces given before a refusal are the caller's to throw away.
  virtual std::optional<uint64_t> readBodyTo(size_t limit, const std::function<void(std::string_view)>& sink) = 0;
  // Why the last readBody or readBodyTo gave nothing (none where that is not known).
  virtual std::optional<BodyError> bodyError() const { return std::nullopt; }

  std::string path() const;                                // escaped path, no query
  std::optional<std::string> query(std::string_view key) const;  // first value, decoded
  std::string headerOr(std::string_view name) const { return header(name).value_or(""); }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;             // also for HEAD: its length is sent, its bytes are not
  std::optional<HttpFile> file;  // when set, sent instead of body, its length from the open file
  std::shared_ptr<const std::string> shared;  // when set, sent instead of body: bytes other replies share
  bool omitBody = false;        // HEAD
  std::function<void()> after;  // runs in a task of its own once the reply was written
};
