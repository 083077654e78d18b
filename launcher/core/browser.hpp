#pragma once
// Which browser shows the app, and opening the app in it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/file_log.hpp"
#include "platform/platform.hpp"

struct browserCfg {
  std::string choice = "auto";  // auto, brave, chrome, edge, default, chromium, firefox, safari
  std::string profile;
  std::string scale;
};

browserCfg readBrowserCfg(const std::string& appFolder);
browserCfg parseBrowserFile(std::string_view content);

struct browserChoice {
  std::optional<foundBrowser> browser;  // none: the default browser
  browserCfg cfg;
};
browserChoice chooseBrowser(const std::string& appFolder);

// The browser's argument list for a URL: Pre, then the app-window arguments or the URL alone.
std::vector<std::string> browserArgs(const foundBrowser& b, const browserCfg& cfg, const std::string& url);

// Whether opening the app is switched off (VANTOREL_NO_OPEN set, as tests and scripts do):
// openApp then only answers "off".
bool openingSwitchedOff();

// "off", the browser's Name, "default", "none" (the user has been told) or "no display"
// (nothing was started or told: the caller says it as fits its mode). With `watch`, a
// browser that was started is watched there (the launch waits for its window); the default
// browser never is.
// `beforeWarning` runs before the warning that no browser could be opened (a splash that
// would cover it closes).
std::string openApp(const std::string& appFolder, const std::string& url, const fileLog& log,
                    std::unique_ptr<WatchedProgram>* watch = nullptr, const std::function<void()>& beforeWarning = {});

// The line of a browser's standard error output that tells what went wrong, for the user:
// the first line that names an error (else the first non-empty line), without the browser's
// own "[pid:thread:time:LEVEL:source(line)] " log prefix, at most 300 bytes; empty when
// the output is.
std::string browserErrorLine(std::string_view output);
