#pragma once
// What tells whether the app's window is open and how to find it: shared by the second
// launch and the page opening of the running server.
#include <string>
#include <vector>

// Title fragments that identify this app's window, most specific first.
std::vector<std::string> focusMatch(const std::string& company, const std::string& configuredName, int port);

// The heartbeat age in seconds past which no app window counts as open:
// <PREFIX>_BEAT_STALE when it is a number above 0, else 75.
double beatStale();

// An app window counts as open from its first heartbeat (age 0) up to and including the limit.
bool windowLive(double beatAge, double limit);
