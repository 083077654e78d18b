/*
 * Expands a format by copying literal text and handing each conversion's spec to the next piece,
 * in order.
 */
#include "util/format.hpp"

#include <cstring>

namespace fmtdetail {
std::string render(std::string_view format, const std::vector<Piece>& pieces) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    // j moves past flags, width and precision to the conversion letter: the 'f' of "%-5.2f".
    size_t j = i + 1;
    while (j < format.size() && std::strchr("-+ #0123456789.*lhzjLqt", format[j]) && format[j] != 't') ++j;
    if (j >= format.size()) {
      out += format.substr(i);
      break;
    }
    std::string spec(format.substr(i, j - i + 1));
    // With no piece left, "%d" comes out as "%!d(MISSING)".
    out += next < pieces.size() ? pieces[next](spec) : "%!" + spec.substr(1) + "(MISSING)";
    ++next;
    i = j;
  }
  return out;
}
}  // namespace fmtdetail
