#pragma once
// The readiness probe: does this product's server answer on a loopback port? And could a
// server listen on a port right now?
#include <chrono>
#include <string_view>

bool testUp(int port, std::chrono::milliseconds connectTimeout);
bool portFree(int port);

// The verdict on a collected probe reply (status line, camel name, brand header).
bool probeReplyPasses(std::string_view reply);
