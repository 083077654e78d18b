#include "util/format.hpp"

namespace fmtdetail {
std::string translateVerbs(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    out += c;
    if (c != '%' || i + 1 >= format.size()) continue;
    char n = format[++i];
    out += (n == 'v') ? 's' : n;  // "%%" passes through as two characters
  }
  return out;
}
}  // namespace fmtdetail
