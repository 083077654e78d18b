/*
 * Parses the command line into Options. parseOptions registers each option with its default and a
 * pointer to its field, then FlagSet::parse walks the arguments and writes the values through
 * those pointers. Flags must therefore be registered before parse, and their destinations must
 * outlive it. The stored default texts serve only usage, which parseOptions appends to the message
 * of a parse error or help request.
 */
#include "core/flags.hpp"

#include <algorithm>

#include "product/product.hpp"
#include "util/format.hpp"
#include "util/install_config.hpp"
#include "util/strings.hpp"

namespace {
// Only these spellings count: "yes" or "tRUE" gives nullopt, which setValue reports as a parse
// error.
std::optional<bool> parseBool(const std::string& s) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string fmtDouble(double d) {
  std::string s = strf("%g", d);
  return s;
}
}  // namespace

void FlagSet::boolFlag(const std::string& name, bool* dst, bool def, const std::string& help) {
  *dst = def;
  flags_.push_back({name, help, def ? "true" : "false", dst});
}
void FlagSet::intFlag(const std::string& name, long long* dst, long long def, const std::string& help) {
  *dst = def;
  flags_.push_back({name, help, std::to_string(def), dst});
}
void FlagSet::floatFlag(const std::string& name, double* dst, double def, const std::string& help) {
  *dst = def;
  flags_.push_back({name, help, fmtDouble(def), dst});
}
void FlagSet::stringFlag(const std::string& name, std::string* dst, const std::string& def,
                         const std::string& help) {
  *dst = def;
  flags_.push_back({name, help, def, dst});
}

// The pointer leads into flags_, so registering another flag may invalidate it. If a name was
// registered twice, the first entry wins.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The pointer type held in dst picks the parser. A value that does not parse leaves the
// destination as it was.
std::string FlagSet::setValue(Flag& f, const std::string& value) {
  auto bad = [&](const char* what) { return strf("invalid value \"%s\" for flag -%s: %s", value, f.name, what); };
  if (auto* b = std::get_if<bool*>(&f.dst)) {
    auto v = parseBool(value);
    if (!v) return bad("parse error");
    **b = *v;
  } else if (auto* i = std::get_if<long long*>(&f.dst)) {
    auto v = parseInt(value);
    if (!v) return bad("parse error");
    **i = *v;
  } else if (auto* d = std::get_if<double*>(&f.dst)) {
    auto v = parseFloat(value);
    if (!v) return bad("parse error");
    **d = *v;
  } else {
    *std::get<std::string*>(f.dst) = value;
  }
  return "";
}

// Clears the record of the previous call but does not put destinations back to their defaults.
// After an error, the flags before the bad one have already been stored.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  given_.clear();
  parsed_ = 0;
  // parsed_ follows i on every pass, also after continue. For "-port 8080 x" the value moves i to
  // 1, the loop step makes both 2, and "x" ends the loop with parsed_ at 2.
  for (size_t i = 0; i < args.size(); parsed_ = ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag (also a lone "-")
    size_t dashes = a[1] == '-' ? 2 : 1;
    // The break skips the loop step, so the "--" itself is not counted in parsed_.
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return {false, false, "bad flag syntax: " + a};
    std::string name = body, value;
    bool hasValue = false;
    // Only the first "=" splits: "-root=a=b" gives the value "a=b", and "-root=" gives an empty
    // value that still counts as given.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a registered "h" or "help" would
      // take precedence.
      if (name == "h" || name == "help") return {false, true, ""};
      return {false, false, "flag provided but not defined: -" + name};
    }
    given_.push_back(name);
    // A boolean never takes the next argument: "-gui false" turns gui on and parsing then stops at
    // "false". Turning one off needs "-gui=false".
    if (std::holds_alternative<bool*>(f->dst) && !hasValue) {
      *std::get<bool*>(f->dst) = true;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return {false, false, "flag needs an argument: -" + name};
      // The next argument is taken whatever it looks like: in "-root -gui", "-gui" becomes the
      // root.
      value = args[++i];
    }
    if (std::string err = setValue(*f, value); !err.empty()) return {false, false, err};
  }
  return {};
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  // Sorts pointers rather than flags_ itself, so listing the flags by name leaves the registration
  // order alone.
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out = "Usage of " + name_ + ":\n";
  for (const Flag* f : sorted) {
    const char* kind = std::holds_alternative<bool*>(f->dst)          ? ""
                       : std::holds_alternative<long long*>(f->dst) ? " int"
                       : std::holds_alternative<double*>(f->dst)    ? " float"
                                                                    : " string";
    out += "  -" + f->name + kind + "\n    \t" + f->help;
    // Defaults that amount to nothing are not shown. An idle default of 30 prints as (default 30),
    // while a default of 0, false or empty text adds no note.
    bool zero = f->def.empty() || f->def == "false" || f->def == "0";
    if (!zero) out += " (default " + (std::holds_alternative<std::string*>(f->dst) ? "\"" + f->def + "\"" : f->def) + ")";
    out += "\n";
  }
  return out;
}

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  // The flags point into r.opts, so r has to stay in place until parsing is done.
  Options& o = r.opts;
  FlagSet fs(product().key);
  fs.boolFlag("serve", &o.serve, false, "run the local server in this process (no splash)");
  fs.boolFlag("no-open", &o.noOpen, false, "with --serve: don't open the app window");
  fs.boolFlag("console", &o.console, false, "with --serve: print the log to the console (troubleshooting)");
  fs.boolFlag("stop", &o.stop, false, "stop a running server");
  fs.boolFlag("update", &o.update, false, "internal: install an update zip");
  fs.boolFlag("open", &o.open, false, "only open the app window");
  fs.boolFlag("dry-run", &o.dryRun, false, "print the browser choice and exit");
  fs.boolFlag("install-desktop", &o.installDesktop, false, "Linux: add the app to the menu (~/.local/share/applications)");
  fs.boolFlag("desktop-icon", &o.desktopIcon, true, "(default since v87) with --install-desktop: also an icon on the desktop");
  fs.boolFlag("uninstall-desktop", &o.uninstallDesktop, false, "Linux: remove the menu entry and desktop icon");
  fs.boolFlag("gui", &o.gui, false, "with --install-desktop: show the result in a dialog");
  fs.boolFlag("no-desktop", &o.noDesktop, false, "with --install-desktop: only the menu entry, no desktop icon");
  fs.boolFlag("here", &o.here, false, "with --install-desktop: use this folder even if another copy is installed");
  fs.boolFlag("open-after", &o.openAfter, false, "with --install-desktop: start the app afterwards (asks first with --gui)");
  fs.boolFlag("version", &o.version, false, "print the version");
  fs.boolFlag("identity", &o.identity, false, "print the product identity (build check)");
  fs.boolFlag("migrate", &o.migrate, false, "only bring an old install's settings into install/ (Apply update.vbs)");
  fs.boolFlag("setup", &o.setup, false, "v92: the guided installer (Linux download: install.sh)");
  fs.intFlag("port", &o.port, 0, "port (default: install/install.ini)");
  fs.floatFlag("idle", &o.idle, 30, "idle minutes before the server stops (0 = never)");
  fs.stringFlag("root", &o.root, "", "app folder (default: found from this binary)");
  fs.stringFlag("zip", &o.zip, "", "update: zip");
  fs.intFlag("server-pid", &o.serverPid, 0, "update: server pid");
  fs.stringFlag("id", &o.id, "", "update: id");
  fs.stringFlag("from", &o.from, "", "update: from version");
  fs.stringFlag("to", &o.to, "", "update: to version");
  fs.stringFlag("open-url", &o.openURL, "", "v98: open a page (the stavrixplus: link from Orvella+)");
  // Words left over after the flags are no error in themselves; only the page link check below
  // looks at them.
  auto out = fs.parse(args);
  // A port above 65535 would wrap to another one; 0 and below keep meaning "the configured
  // port".
  if (out.ok && o.port > 0 && !validPort(o.port))
    out = {false, false, strf("invalid value \"%d\" for flag -port: not a port (1 to 65535)", o.port)};
  if (!out.ok) {
    r.ok = false;
    r.message = (out.help ? std::string() : out.error + "\n") + fs.usage();
    return r;
  }
  const auto& given = fs.given();
  // The first test catches a second option or a repeated link, the second anything left unparsed:
  // "--open-url L x" has one flag but takes only 2 of 3 arguments, and a trailing "--" fails the
  // same way.
  if (std::find(given.begin(), given.end(), "open-url") != given.end() &&
      (given.size() != 1 || fs.parsedArgs() != args.size())) {
    r.ok = false;
    r.linkNotAlone = true;
    r.message = "A page link (--open-url) is accepted only on its own: no other option or argument may come with it.\n";
  }
  return r;
}
