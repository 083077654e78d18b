// Entry names that Windows reads differently from Linux (drives, UNC and rooted names, device
// names, data streams, trimmed names): the unpacker, the installer's unpack and the update
// check on both systems (this file also runs under Wine).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "files/files.hpp"
#include "installer/installer.hpp"
#include "integrity/update_zip.hpp"
#include "product/product.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_writer.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace {
constexpr bool kWindows = kNativeStyle == PathStyle::windows;

// Names and where Linux puts them ("" for a name Linux refuses as well).
struct NameCase {
  const char* name;
  bool windowsRefuses;
  const char* linuxPath;
};
const NameCase kNames[] = {
    {"C:x.txt", true, "C:x.txt"},
    {"c:/x.txt", true, "c:/x.txt"},
    {"\\\\server\\share\\x.txt", true, "server/share/x.txt"},
    {"//server/share/x.txt", true, "server/share/x.txt"},
    {"/x.txt", true, "x.txt"},
    {"\\x.txt", true, "x.txt"},
    {"a.txt:secret", true, "a.txt:secret"},
    {"a.txt::$DATA", true, "a.txt::$DATA"},
    {"CON", true, "CON"},
    {"nul.txt", true, "nul.txt"},
    {"dir/Aux.tar.gz", true, "dir/Aux.tar.gz"},
    {"PRN/x.txt", true, "PRN/x.txt"},
    {"COM1", true, "COM1"},
    {"lpt9.log", true, "lpt9.log"},
    {"Com1 .txt", true, "Com1 .txt"},
    {"conout$", true, "conout$"},
    {"x.txt.", true, "x.txt."},
    {"x.txt ", true, "x.txt "},
    {"dir./x.txt", true, "dir./x.txt"},
    {"dir /x.txt", true, "dir /x.txt"},
    {"a/.../x.txt", true, "a/.../x.txt"},
    // Names that only look alike: files on both systems.
    {"COM10.txt", false, "COM10.txt"},
    {"com0.txt", false, "com0.txt"},
    {"console.txt", false, "console.txt"},
    {"nul_x.txt", false, "nul_x.txt"},
    {"lpt.txt", false, "lpt.txt"},
    {"a..b.txt", false, "a..b.txt"},
    {".hidden", false, ".hidden"},
    {" lead.txt", false, " lead.txt"},
    {"./dir/x.txt", false, "dir/x.txt"},
};

bool onlyOut(const TempDir& box) {
  for (auto& e : fs::directory_iterator(fsPath(box.path())))
    if (e.path().filename() != "out") return false;
  return true;
}

// A complete update for this build, structurally, with one more entry.
std::string updateZip(const TempDir& t, const std::string& extra) {
  const Product& p = product();
  std::string top = std::string(p.camelName) + "-update/";
  std::string launcher = kWindows ? std::string("Start ") + p.camelName + ".exe"
                                  : std::string("launcher/bin/") + p.platformTag + "/" + p.key;
  return t.write("update.zip", zipBytes({
                                   {top + "index.html", R"(<script src="js/app.js?v=2.0"></script>)"},
                                   {top + "js/app.js", "//"},
                                   {top + "js/brand.js", "//"},
                                   {top + "defaults/alive.txt", p.camelName},
                                   {top + "update-manifest.json", std::string(R"({"format":")") + p.key +
                                                                      R"(-update","version":"2.0"})"},
                                   {top + launcher, "program"},
                                   {top + extra, "odd"},
                               }));
}
}  // namespace

TEST(WindowsNames, TheRuleAlone) {
  for (const NameCase& c : kNames)
    EXPECT_EQ(unsafeOnWindows(slashName(c.name)), c.windowsRefuses) << c.name;
  // ".." is the climb check's business, not a trimmed name.
  EXPECT_FALSE(unsafeOnWindows("a/../b.txt"));
  EXPECT_TRUE(unsafeOnWindows("COM\xc2\xb9.txt"));
}

TEST(WindowsNames, Unpack) {
  for (const NameCase& c : kNames) {
    TempDir box, src;
    std::string zip = src.write("n.zip", zipBytes({{"ok.txt", "ok"}, {c.name, "data"}}));
    Status s = extractZip(zip, box.file("out"));
    if (kWindows && c.windowsRefuses) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text, std::string("unsafe name in zip: ") + c.name);
    } else {
      ASSERT_TRUE(s) << c.name << ": " << s.error().text;
      std::string landed = kWindows ? c.name : c.linuxPath;
      EXPECT_EQ(readFile(joinPath(box.file("out"), cleanPath(slashName(landed), PathStyle::posix))).value_or(""),
                "data")
          << c.name;
    }
    EXPECT_TRUE(onlyOut(box)) << c.name;
  }
}

TEST(WindowsNames, LinkTargets) {
  // On Windows a drive-relative, device or trimmed target leaves the folder; on Linux these are
  // plain names inside it. A UNC target is rooted on both.
  struct Case {
    const char* text;
    bool linuxMakes;
  } cases[] = {{"C:x", true}, {"nul", true}, {"sub/x.", true}, {"\\\\server\\share", false}};
  for (const Case& c : cases) {
    TempDir box, src;
    Status s = extractZip(src.write("l.zip", zipBytes({{"l", c.text, 0120777}})), box.file("out"));
    if (!kWindows && c.linuxMakes) {
      ASSERT_TRUE(s) << c.text << ": " << s.error().text;
      EXPECT_EQ(fs::read_symlink(box.file("out/l")).string(), c.text);
    } else {
      ASSERT_FALSE(s) << c.text;
      EXPECT_EQ(s.error().text, std::string("unsafe link in zip: l -> ") + c.text);
    }
  }
}

TEST(WindowsNames, UpdateCheck) {
  for (const NameCase& c : kNames) {
    if (std::string(c.name).find(':') != std::string::npos || c.name[0] == '/' || c.name[0] == '\\') continue;
    TempDir t;
    auto v = validateUpdateZip(updateZip(t, c.name));
    if (kWindows && c.windowsRefuses) {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().text, "This zip has unsafe file names.");
    } else {
      EXPECT_TRUE(v) << c.name << ": " << v.error().text;
    }
  }
  // ":" and a rooted rest are refused everywhere.
  for (const char* name : {"a.txt:secret", "C:x.txt", "/x.txt", "\\x.txt"}) {
    TempDir t;
    auto v = validateUpdateZip(updateZip(t, name));
    ASSERT_FALSE(v) << name;
    EXPECT_EQ(v.error().text, "This zip has unsafe file names.") << name;
  }
}

TEST(WindowsNames, InstallerUnpack) {
  // The installer's own rule and words (".." anywhere, absolute names), then the unpacker's
  // checks in those words; its modes are the entry's bits plus owner read and write, 0644
  // without bits.
  auto source = [](const TempDir& t, const std::vector<ZipItem>& items) {
    auto zr = ZipReader::open(t.write("setup.zip", zipBytes(items)));
    setupSource src;
    if (zr) src.zr = std::make_shared<ZipReader>(std::move(*zr));
    return src;
  };
  TempDir t, box;
  setupSource good = source(t, {{"index.html", "x"}, {"bin/tool", "t", 0100500}, {"doc.txt", "d"}, {"a..b/", ""}});
  ASSERT_TRUE(good.zr);
  Status s = extract(good, box.file("out"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "bad file name in the installer: a..b/");
  TempDir t2, box2;
  good = source(t2, {{"index.html", "x"}, {"bin/tool", "t", 0100500}, {"doc.txt", "d"}});
  s = extract(good, box2.file("out"));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(readFile(box2.file("out/bin/tool")).value_or(""), "t");
  if (!kWindows) {
    EXPECT_EQ(unsigned(fs::status(box2.file("out/bin/tool")).permissions()) & 0777, 0700u);
    EXPECT_EQ(unsigned(fs::status(box2.file("out/doc.txt")).permissions()) & 0777, 0644u);
  }
  struct Case {
    const char* name;
    bool refused;  // on this system
  } cases[] = {{"../up.txt", true},     {"/abs.txt", true},       {"js/Aux.js", kWindows},
               {"C:x.txt", kWindows},   {"notes.txt.", kWindows}, {"\\\\srv\\share\\x", kWindows}};
  for (const Case& c : cases) {
    TempDir t3, box3;
    s = extract(source(t3, {{"index.html", "x"}, {c.name, "a"}}), box3.file("out"));
    if (c.refused) {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().text, std::string("bad file name in the installer: ") + c.name);
    } else {
      EXPECT_TRUE(s) << c.name << ": " << s.error().text;
    }
    EXPECT_TRUE(onlyOut(box3)) << c.name;
  }
}
