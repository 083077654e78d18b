#pragma once
// The Windows command line of a child: the program, then each argument quoted by the
// rules that CommandLineToArgvW and the C runtimes use to split it again, so that every
// argument arrives exactly as given (spaces, quotes, trailing backslashes, empty texts).
#include <string>
#include <vector>

std::string quoteArg(const std::string& arg);
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// Each argument quoted as above, joined with single spaces.
std::string winQuote(const std::vector<std::string>& args);

// The arguments after the program name of this process, from its UTF-16 command line split
// by CommandLineToArgvW (the C runtime's argv would lose what the code page cannot hold).
std::vector<std::string> commandLineArguments();
