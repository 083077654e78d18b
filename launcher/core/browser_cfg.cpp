/*
 * Reads which browser, scale and profile to use and turns them into a found browser's command
 * line. readBrowserCfg prefers the environment variable to the file, and browserArgs applies the
 * result.
 */
#include "core/browser.hpp"

#include <boost/regex.hpp>

#include "product/product.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"

namespace {
bool validChoice(const std::string& c) {
  for (const char* v : {"auto", "brave", "chrome", "edge", "default", "chromium", "firefox", "safari"})
    if (c == v) return true;
  return false;
}

}  // namespace

browserCfg parseBrowserFile(std::string_view content) {
  static const boost::regex scaleLine(R"(^scale\s*=\s*([0-9]+(\.[0-9]+)?)\s*$)");
  static const boost::regex profileLine(R"(^profile\s*=\s*(.+)$)");
  browserCfg cfg;
  for (const std::string& raw : splitOn(stripBOM(content), '\n')) {
    std::string line = raw.substr(0, raw.find('#'));
    line = trimSpace(line);
    if (line.empty()) continue;
    boost::smatch m;
    if (boost::regex_match(line, m, scaleLine)) {
      // A number outside 0.5 to 4, such as "scale = 5", is dropped, but the line is still consumed
      // so that it can't be taken for the browser choice.
      auto v = parseFloat(m[1].str());
      if (v && *v >= 0.5 && *v <= 4) cfg.scale = m[1].str();
      continue;
    }
    if (boost::regex_match(line, m, profileLine)) {
      cfg.profile = trimSpace(m[1].str());
      continue;
    }
    // The first plain line other than "auto" wins: "chrome" followed by "edge" gives chrome. An
    // unknown word also blocks later lines and ends as "auto" below.
    if (cfg.choice == "auto") cfg.choice = toLower(line);
  }
  if (!validChoice(cfg.choice)) cfg.choice = "auto";
  return cfg;
}

browserCfg readBrowserCfg(const std::string& appFolder) {
  std::string env = trimSpace(getEnv("VANTOREL_BROWSER"));
  // The variable replaces the whole file, so scale and profile stay empty too.
  if (!env.empty()) {
    browserCfg cfg;
    cfg.choice = toLower(env);
    if (!validChoice(cfg.choice)) cfg.choice = "auto";
    return cfg;
  }
  std::string file = joinPath(appFolder, "install", "browser.txt");
  if (!fileExists(file)) file = joinPath(appFolder, "launcher", "browser.txt");
  auto content = readFile(file);
  if (!content) return browserCfg{};
  return parseBrowserFile(*content);
}

std::vector<std::string> browserArgs(const foundBrowser& b, const browserCfg& cfg, const std::string& url) {
  std::vector<std::string> args = b.Pre;
  // Without app mode the window options are left out, and scale and profile have no effect.
  if (!b.AppMode) {
    args.push_back(url);
    return args;
  }
  args.push_back("--app=" + url);
  if (*product().windowSize) args.push_back(std::string("--window-size=") + product().windowSize);
  if (!cfg.scale.empty()) args.push_back("--force-device-scale-factor=" + cfg.scale);
  if (!cfg.profile.empty()) args.push_back("--profile-directory=" + cfg.profile);
#ifndef _WIN32
  args.push_back(std::string("--class=") + product().camelName);
#endif
  return args;
}

