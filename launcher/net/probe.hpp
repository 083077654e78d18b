#pragma once
// The readiness probe: does this product's server, run by this user, answer on a loopback
// port? And could a server listen on a port right now?
#include <chrono>
#include <string_view>

// A port answered by another user's program is not up: nothing is sent to it.
bool testUp(int port, std::chrono::milliseconds connectTimeout);
// True when listeners on both 127.0.0.1 and [::1] at the port could be opened now (only
// 127.0.0.1 where the system has no IPv6 loopback).
bool portFree(int port);
// False only where the system has no IPv6 loopback: [::1] cannot be bound at all.
bool hasIpv6Loopback();

// The verdict on a collected probe reply (status line, camel name, brand header).
bool probeReplyPasses(std::string_view reply);
