#pragma once
// The command-line flag set: one or two leading dashes, "name=value" or, for flags other
// than booleans, the value as the next argument; parsing stops at the first argument that
// is not a flag or after a lone "--". Errors are reported to the caller, never by exiting.
#include <string>
#include <variant>
#include <vector>

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void boolFlag(const std::string& name, bool* dst, bool def, const std::string& help);
  void intFlag(const std::string& name, long long* dst, long long def, const std::string& help);
  void floatFlag(const std::string& name, double* dst, double def, const std::string& help);
  void stringFlag(const std::string& name, std::string* dst, const std::string& def, const std::string& help);

  struct Outcome {
    bool ok = true;
    bool help = false;   // -h or --help was asked for
    std::string error;   // set when !ok && !help
  };
  Outcome parse(const std::vector<std::string>& args);
  std::string usage() const;  // the list of flags with their help texts
  // After parse: the flags given, in their order (a repeated flag each time), and how
  // many arguments the flags took (the rest was left unparsed).
  const std::vector<std::string>& given() const { return given_; }
  size_t parsedArgs() const { return parsed_; }

 private:
  struct Flag {
    std::string name, help, def;
    std::variant<bool*, long long*, double*, std::string*> dst;
  };
  Flag* find(const std::string& name);
  std::string setValue(Flag& f, const std::string& value);  // error text or empty
  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> given_;
  size_t parsed_ = 0;
};

// Every option of the program, filled by parseOptions.
struct Options {
  bool serve = false, noOpen = false, console = false, stop = false, update = false, open = false;
  bool dryRun = false, installDesktop = false, desktopIcon = true, uninstallDesktop = false, gui = false;
  bool noDesktop = false, here = false, openAfter = false, version = false, identity = false;
  bool migrate = false, setup = false;
  long long port = 0, serverPid = 0;
  double idle = 30;
  std::string root, zip, id, from, to, openURL;
};

// Parses the arguments after the program name ("-psn_" arguments already dropped).
// On a parse error or a help request the message and usage are in `message` and the
// caller exits 64. A page link (--open-url) comes from the URL scheme's registered
// command, into which the link itself is pasted: it is accepted only as the one flag of
// the command line, given once, with nothing after it, so that a link cannot add options.
struct ParsedOptions {
  Options opts;
  bool ok = true;
  std::string message;
};
ParsedOptions parseOptions(const std::vector<std::string>& args);
