/*
 * Gathers the splash's texts, logo and icon from the app folder, where custom files take
 * precedence over the configured or default ones. Missing files are not errors: each lookup falls
 * through to the next candidate, and a logo or icon that is never found stays empty. The company
 * name passes through the text decoding here first, since the name file may be UTF-16 or plain
 * bytes.
 */
#include "splash/brand.hpp"

#include <boost/regex.hpp>

#include "core/config.hpp"
#include "product/product.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
// Puts a backslash before regex metacharacters, so that a product name is matched literally.
std::string regexEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
}  // namespace

std::string utf16le(std::string_view bytes) {
  std::u32string text;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t i) { return uint32_t((unsigned char)bytes[2 * i]) | uint32_t((unsigned char)bytes[2 * i + 1]) << 8; };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      // A surrogate pair gives one code point: D83D DE00 becomes 0x10000 + (0x3D << 10) + 0x200 =
      // U+1F600. The extra increment skips the second half.
      text += char32_t(0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
      ++i;
    } else {
      text += (u >= 0xD800 && u < 0xE000) ? char32_t(0xFFFD) : char32_t(u);
    }
  }
  return encodeUtf8(text);
}

std::string decodeText(std::string_view bytes) {
  if (bytes.size() < 2) return std::string(bytes);
  bool bom = (unsigned char)bytes[0] == 0xFF && (unsigned char)bytes[1] == 0xFE;
  if (bom) return utf16le(bytes.substr(2));
  // Without a byte order mark, a zero second byte in text of even length decides: "A" stored as 41
  // 00 counts as UTF-16.
  if (bytes.size() % 2 == 0 && bytes[1] == 0) return utf16le(bytes);
  return std::string(bytes);
}

std::string brandCompany(const std::string& appFolder, const InstallConfig& cfg) {
  std::string company;
  if (auto name = readFile(joinPath(appFolder, "install/assets/custom-name.txt"))) {
    company = decodeText(*name);
    if (startsWith(company, "\xEF\xBB\xBF")) company.erase(0, 3);
    company = trimSpace(company);
  }
  // A name file that is missing, empty or only white space leads here.
  if (company.empty()) company = cfg.Name;
  // Cuts the product's name off the end only, so "Acme" followed by it leaves "Acme". A name made
  // of nothing else ends up empty.
  static const boost::regex trailing("\\s*" + regexEscape(product().displayName) + "\\s*\\z");
  return trimSpace(boost::regex_replace(company, trailing, "", boost::format_first_only));
}

splashBrand loadBrand(const std::string& appFolder, const InstallConfig& cfg) {
  splashBrand b;
  b.Version = appVersion(appFolder);
  b.Title = cfg.Name;
  b.Company = brandCompany(appFolder, cfg);

  std::vector<std::string> logos;
  if (auto js = readFile(joinPath(appFolder, "install/brand-config.js"))) {
    static const boost::regex logo(R"(\blogo:\s*'([^']+)')");
    boost::smatch m;
    if (boost::regex_search(*js, m, logo)) logos.push_back(joinPath(appFolder, m[1].str()));
  }
  // Tried after the logo named in the brand config; a file that cannot be read or decoded gives
  // way to the next.
  for (const char* rel : {"install/assets/custom-192.png", "install/assets/icon-192.png", "defaults/icon-192.png"})
    logos.push_back(joinPath(appFolder, rel));
  for (const auto& path : logos) {
    auto bytes = readFile(path);
    if (!bytes) continue;
    if (auto img = decodeImage(*bytes)) {
      b.Logo = std::make_shared<const Image>(std::move(*img));
      break;
    }
  }

  std::string icon = joinPath(appFolder, "install/assets/custom.ico");
  if (!fileExists(icon)) {
    std::string rel = cfg.Icon;
    for (char& c : rel)
      if (c == '\\') c = '/';
    icon = joinPath(appFolder, rel);
  }
  b.IconPath = fileExists(icon) ? icon : "";
  return b;
}
