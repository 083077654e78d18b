#pragma once
// Only the user who runs this program may talk to its loopback servers (the app's server and
// the guided installer's): their tokens travel where every local user can read them (the
// update token to anyone who asks, the installer's on the browser's command line).
#include <functional>
#include <string>

#include "net/http_server.hpp"

// Sets the server's accept filter to close connections from other users at once; `log` gets
// the refusals at the transport's bounded rate (see HttpServerOptions::onRefused) and the
// platform's notes on the check.
void sameUserOnly(HttpServerOptions& options, std::function<void(const std::string&)> log);
