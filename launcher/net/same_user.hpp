#pragma once
// Only the user who runs this program may talk to its loopback servers (the app's server and
// the guided installer's): their tokens travel where every local user can read them (the
// update token to anyone who asks, the installer's on the browser's command line).
#include <functional>
#include <string>

#include "net/http_server.hpp"

// An accept filter that closes connections from other users at once and logs each refusal.
decltype(HttpServerOptions::acceptFilter) sameUserOnly(std::function<void(const std::string&)> log);
