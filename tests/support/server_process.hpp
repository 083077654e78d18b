#pragma once
// Starts the built launcher as a real server process on an app folder of the test's own.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/http.hpp"
#include "support/temp_dir.hpp"

// A minimal app folder: index.html (app version 1.2.3), defaults/alive.txt, an icon.
void makeAppFolder(const TempDir& t, const std::string& rel = "app", const std::string& camel = "OrvellaPlus");

class ServerProcess {
 public:
  // Starts `<launcher> --serve --no-open --port <port> --idle <idle> --root <app>` with
  // HOME and XDG_STATE_HOME inside `home` (and the variables of `vars` set or unset), and
  // waits until it answers the probe.
  ServerProcess(const std::string& app, const std::string& home, int port, const std::string& idle = "0",
                const std::string& key = "orvellaplus", const std::vector<std::string>& extra = {},
                std::map<std::string, std::optional<std::string>> vars = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;

  int port() const { return port_; }
  long long pid() const { return pid_; }
  bool up() const { return up_; }
  std::string stateDir() const;  // XDG_STATE_HOME/<state name>
  std::string updateToken();     // from GET /__update/info
  std::string origin() const { return "http://localhost:" + std::to_string(port_); }
  int waitExit(int timeoutSeconds);  // exit code, -1 on time-out
  void kill(int sig);
  std::map<std::string, std::optional<std::string>> env() const;

 private:
  std::string app_, home_, key_;
  std::map<std::string, std::optional<std::string>> vars_;
  int port_;
  long long pid_ = -1;
  bool up_ = false, reaped_ = false;
};

// A test with one server of its own on a fresh app folder, and the page's writing requests
// (allowed origin and update token).
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  HttpResult pagePost(const std::string& target, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> extra = {}, const std::string& method = "POST");
  TempDir dir;
  std::unique_ptr<ServerProcess> server;
  std::string token;
};

unsigned fileMode(const std::string& path);  // permission bits
