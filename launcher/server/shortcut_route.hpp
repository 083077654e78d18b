#pragma once
// /__shortcut/create and /__shortcut/status, after the gate let them through.
#include <string>

#include "server/server.hpp"

Reply handleShortcut(Server& s, Request& req, const std::string& escapedPath);
