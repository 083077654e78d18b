#pragma once
// The program's entry: reads the command line and hands control to exactly one mode.
#include <string>
#include <vector>

int run(const std::vector<std::string>& args);
