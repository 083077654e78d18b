#include "platform/windows/command_line.hpp"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/utf16.hpp"

std::string quoteArg(const std::string& arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // Inside quotes, backslashes are literal unless they precede a quote: then each one
  // is doubled, and a quote of the argument itself gets one more backslash.
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    if (c == '"') {
      out.append(slashes * 2 + 1, '\\');
    } else {
      out.append(slashes, '\\');
    }
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program name is split by simpler rules (no backslash escapes, and a file name holds
  // no quote): quotes around it are enough.
  std::string line = program.find_first_of(" \t") == std::string::npos && !program.empty() ? program
                                                                                            : "\"" + program + "\"";
  for (const std::string& a : args) line += " " + quoteArg(a);
  return line;
}

std::string winQuote(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) line += (line.empty() ? "" : " ") + quoteArg(a);
  return line;
}

std::vector<std::string> commandLineArguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  if (!argv) return args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}
