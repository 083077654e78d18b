#pragma once
// Parsing of HTTP/1.1 requests as the server reads them: the head (request line and header
// fields) and a chunked body. Pure functions of the bytes received, no sockets, so that they
// can be tested and fuzzed alone. A failure carries the status of the reply that ends the
// connection: 400 malformed, 413 body over its limit, 431 head (or trailers) over the header
// limit, 505 an HTTP version other than 1.0 and 1.1.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_message.hpp"

struct HttpHead {
  std::string method, target;
  int version = 11;
  HttpHeaders headers;
  std::optional<uint64_t> contentLength;
  bool chunked = false;
  bool keepAlive = true;
  bool expectContinue = false;
  size_t bytes = 0;  // of the buffer, up to and with the empty line that ends the head
};

struct HttpHeadResult {
  enum { needMore, done, failed } state = needMore;
  int status = 0;  // failed: the reply's status
  HttpHead head;   // done
};

// Looks for a whole request head at the start of `buf`. `scanned` remembers between calls
// how far the search for the end of the head has come (start with 0; reset after each head),
// so that a head arriving in small pieces is scanned once. One empty line before the request
// line is skipped. The head, empty line and skipped line included, may take at most `limit`
// bytes.
HttpHeadResult parseHttpHead(std::string_view buf, size_t limit, size_t& scanned);

// Decodes a chunked body piece by piece. Chunk extensions are ignored, trailer fields are
// checked and dropped; the trailers may take what the head left of the header limit.
class ChunkedDecoder {
 public:
  enum class State { more, done, failed };
  ChunkedDecoder(uint64_t bodyLimit, size_t trailerLimit) : limit_(bodyLimit), trailerLimit_(trailerLimit) {}

  // Takes what it can of `in`, appending the body's bytes to `out`; returns the bytes taken.
  // After done or failed it takes nothing more.
  size_t feed(std::string_view in, std::string& out);
  State state() const { return state_; }
  int status() const { return status_; }  // failed: 400, 413 or 431

 private:
  size_t fail(int status);
  enum class Part { size, data, dataEnd, trailer } part_ = Part::size;
  State state_ = State::more;
  int status_ = 0;
  uint64_t limit_, got_ = 0, left_ = 0;
  size_t trailerLimit_, trailerBytes_ = 0;
  std::string line_;  // the line being read (chunk size or trailer field)
};
