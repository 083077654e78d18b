// The zip reader and extractZip against zips written by Python's zipfile (hand-set names
// and attributes, patched sizes, a bomb), Info-ZIP's zip and 7-Zip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "files/files.hpp"
#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"
#include "util/paths.hpp"
#include "util/zip_reader.hpp"

namespace fs = std::filesystem;

namespace {
class ZipFixtures : public ::testing::Test {
 protected:
  // The zips are made once for the build and this version of the script, by the first test
  // to ask; the others wait for them on a lock. Each test runs in a process of its own, and a
  // dozen makers at once on a loaded machine took minutes.
  static void SetUpTestSuite() {
    std::string script = sourceDir() + "/tests/support/make_zips.py";
    std::string base = std::string(LAUNCHER_BIN_DIR) + "/../test-zips";
    fs::create_directories(base);
    dir_ = base + "/" + sha256Hex(readFile(script).value_or("")).substr(0, 16);
    int lock = open((base + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      setUpError_ = "no lock on " + base + "/lock";
      if (lock >= 0) close(lock);
      return;
    }
    if (!fs::exists(dir_)) {
      std::string making = dir_ + ".making";
      fs::remove_all(making);
      fs::create_directories(making);
      ProcResult r = runProgram("python3", {script, making}, {}, "", 120);
      if (r.exitCode == 0)
        fs::rename(making, dir_);
      else
        setUpError_ = "make_zips.py: " + r.err;
    }
    close(lock);
  }
  // A suite set-up that failed fails each test (a failed ASSERT there only skips them).
  void SetUp() override { ASSERT_EQ(setUpError_, ""); }
  static std::string zip(const std::string& name) { return joinPath(dir_, name + ".zip"); }

  // Unpacks into <box>/out; the box must hold nothing else afterwards.
  Status unpack(const std::string& name) { return extractZip(zip(name), out()); }
  std::string out() const { return box.file("out"); }
  std::string outFile(const std::string& rel) const { return joinPath(out(), rel); }
  void expectNothingOutside() const {
    for (auto& e : fs::directory_iterator(box.path())) EXPECT_EQ(e.path().filename(), "out") << e.path();
  }

  static inline std::string dir_, setUpError_;
  TempDir box;
};

unsigned modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Every entry read whole; the first error ends it.
Status readAll(const ZipReader& z) {
  char buf[4096];
  for (size_t i = 0; i < z.entries().size(); ++i) {
    auto r = z.openEntry(i);
    if (!r) return std::unexpected(r.error());
    while (true) {
      auto n = r->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
    }
  }
  return {};
}
}  // namespace

TEST_F(ZipFixtures, ReadsWhatPythonWrites) {
  struct Case {
    const char* zip;
    const char* entry;
    std::string content;
  };
  std::string cbin;
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) cbin += char(b);
  std::string big(70000, 'x'), two;
  for (int i = 0; i < 500; ++i) two += "two";
  for (const Case& c : std::vector<Case>{{"plain", "dir/sub/c.bin", cbin},
                                         {"stored", "s.txt", "stored bytes"},
                                         {"zip64", "big.txt", big},
                                         {"zip64-forced", "forced.txt", "forced zip64 entry\n"},
                                         {"appended", "a.txt", "alpha\n"},
                                         {"zip64-end", "e2.txt", two},
                                         {"zip64-end-appended", "e1.txt", "one"}}) {
    auto z = ZipReader::open(zip(c.zip));
    ASSERT_TRUE(z) << c.zip << ": " << z.error().text;
    bool found = false;
    for (size_t i = 0; i < z->entries().size(); ++i)
      if (z->entries()[i].name == c.entry) {
        found = true;
        auto got = z->readEntry(i, 1 << 20);
        ASSERT_TRUE(got) << got.error().text;
        EXPECT_EQ(*got, c.content) << c.zip;
      }
    EXPECT_TRUE(found) << c.zip;
    EXPECT_TRUE(readAll(*z)) << c.zip;
  }
}

TEST_F(ZipFixtures, RefusesWhatIsNoZip) {
  for (const char* name : {"truncated-end", "truncated-half", "not-a-zip", "csize-huge"}) {
    auto z = ZipReader::open(zip(name));
    ASSERT_FALSE(z) << name;
    EXPECT_EQ(z.error().text, "This file is not a zip file.") << name;
    EXPECT_EQ(extractZip(zip(name), out()).error().text, "This file is not a zip file.");
  }
}

TEST_F(ZipFixtures, DamagedBytesNeverCrash) {
  // Flips bytes of a valid zip at random: every outcome is a value, never a crash or a hang.
  std::string bytes = *readFile(zip("plain"));
  std::mt19937 rng(7);
  int opened = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string b = bytes;
    for (int k = 0; k < 1 + round % 4; ++k) b[rng() % b.size()] = char(rng());
    if (round % 5 == 0) b.resize(rng() % b.size());
    std::string path = box.write("fuzz.zip", b);
    if (auto z = ZipReader::open(path)) {
      ++opened;
      (void)readAll(*z);
    }
  }
  EXPECT_GT(opened, 0);
}

TEST_F(ZipFixtures, LyingSizesAndBombsStopAtTheDeclaredSize) {
  for (const char* name : {"size-small", "size-large", "bomb"}) {
    Status s = unpack(name);
    ASSERT_FALSE(s) << name;
    EXPECT_NE(s.error().text.find("can't be read"), std::string::npos) << s.error().text;
  }
  // The bomb declares 1000 bytes: at most those (and not one more) reached the disk.
  EXPECT_LE(fs::file_size(outFile("bomb.bin")), 1000u);
  expectNothingOutside();
}

TEST_F(ZipFixtures, RefusesNamesThatLeaveTheTarget) {
  const char* names[] = {"../x", "a/../../x", "a\\..\\..\\x", "..", "a/..", "./../x", "a/b/../../../x", "..\\x", ""};
  for (int i = 0; i < 9; ++i) {
    TempDir b2;
    Status s = extractZip(zip("dotdot-" + std::to_string(i)), b2.file("out"));
    ASSERT_FALSE(s) << names[i];
    EXPECT_EQ(s.error().text, std::string("unsafe name in zip: ") + names[i]);
    EXPECT_FALSE(fs::exists(b2.file("x")));
  }
}

TEST_F(ZipFixtures, OddNamesUnpackBelowTheTarget) {
  ASSERT_TRUE(unpack("backslash"));
  EXPECT_EQ(*readFile(outFile("a/b/c.txt")), "back");
  ASSERT_TRUE(unpack("leading-slash"));
  EXPECT_EQ(*readFile(outFile("etc/x")), "abs");
  EXPECT_EQ(*readFile(outFile("top/y")), "abs2");
  ASSERT_TRUE(unpack("colon"));
  EXPECT_EQ(*readFile(outFile("c:/x.txt")), "c");
  ASSERT_TRUE(unpack("inner-dotdot"));
  EXPECT_EQ(*readFile(outFile("b.txt")), "b");
  expectNothingOutside();
}

TEST_F(ZipFixtures, Links) {
  struct Case {
    const char* zip;
    const char* error;  // nullptr: unpacks
  };
  for (const Case& c : std::vector<Case>{
           {"link-inside", nullptr},
           {"link-to-link", nullptr},
           {"link-absolute", "unsafe link in zip: l -> /etc/passwd"},
           {"link-climb", "unsafe link in zip: d/l -> ../../x"},
           {"link-self", "unsafe link in zip: a -> ."},
           {"link-dot", "unsafe link in zip: a -> ."},
           {"link-then-file", "unsafe name in zip: e/f.txt"},
           {"link-chain", "unsafe link in zip: p -> d1/d2/l/../.."},
           {"link-nul", "unsafe link in zip: a/l -> ../..\\0/a"},
           {"link-later-leads-out", "unsafe link in zip: a/b/l1 -> l2/../../x"},
           {"link-loop", "unsafe link in zip: l1 -> l2"},
       }) {
    TempDir b2;
    Status s = extractZip(zip(c.zip), b2.file("out"));
    if (!c.error) {
      EXPECT_TRUE(s) << c.zip << ": " << s.error().text;
    } else {
      ASSERT_FALSE(s) << c.zip;
      EXPECT_EQ(s.error().text, c.error);
    }
    for (auto& e : fs::directory_iterator(b2.path())) EXPECT_EQ(e.path().filename(), "out") << c.zip;
  }
  ASSERT_TRUE(unpack("link-inside"));
  EXPECT_EQ(fs::read_symlink(outFile("lnk")), "sub/file");
  EXPECT_EQ(*readFile(outFile("lnk")), "target");
  EXPECT_EQ(*readFile(outFile("d/l/file")), "target");
  // The chain's first link is inside and stays; the second would leave through it.
  TempDir b3;
  (void)extractZip(zip("link-chain"), b3.file("out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b3.file("out/p"))));
  // A link that only the finished tree shows to lead out takes every link of the zip with it.
  TempDir b4;
  (void)extractZip(zip("link-later-leads-out"), b4.file("out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b4.file("out/a/b/l1"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(b4.file("out/a/b/l2"))));
}

TEST_F(ZipFixtures, NeverWritesThroughALinkAlreadyThere) {
  TempDir outside;
  std::string victim = outside.write("victim.txt", "untouched");
  ASSERT_TRUE(makeDirMode(out(), 0755));
  fs::create_symlink(victim, outFile("a.txt"));
  fs::create_symlink(outside.path(), outFile("dir"));
  // A file entry at a link's place replaces the link; an entry below a folder link is refused.
  Status s = unpack("plain");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "unsafe name in zip: dir/");
  EXPECT_EQ(*readFile(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(outFile("a.txt")));
  EXPECT_EQ(*readFile(outFile("a.txt")), "alpha\n");
  EXPECT_FALSE(fs::exists(joinPath(outside.path(), "b.txt")));
}

TEST_F(ZipFixtures, RefusesDuplicateNames) {
  for (auto [name, text] : std::vector<std::pair<const char*, const char*>>{{"dup-exact", "a.txt"},
                                                                            {"dup-case", "dir/a.TXT"},
                                                                            {"dup-slash", "a/b.txt"},
                                                                            {"dup-dot", "a/b.txt"}}) {
    TempDir b2;
    Status s = extractZip(zip(name), b2.file("out"));
    ASSERT_FALSE(s) << name;
    EXPECT_EQ(s.error().text, std::string("duplicate name in zip: ") + text);
  }
}

TEST_F(ZipFixtures, ManyEntriesAndNone) {
  ASSERT_TRUE(unpack("n5000"));
  EXPECT_EQ(*readFile(outFile("f/4999.txt")), "4999");
  auto z = ZipReader::open(zip("n5001"));
  ASSERT_TRUE(z);
  EXPECT_EQ(z->entries().size(), 5001u);
  auto e = ZipReader::open(zip("empty"));
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->entries().empty());
  TempDir b2;
  EXPECT_TRUE(extractZip(zip("empty"), b2.file("out")));
}

TEST_F(ZipFixtures, FileModes) {
  ::umask(077);
  ASSERT_TRUE(unpack("modes"));
  ::umask(022);
  EXPECT_EQ(modeOf(outFile("OrvellaPlus-update/launcher/bin/linux-amd64/orvellaplus")), 0755u);
  EXPECT_EQ(modeOf(outFile("tools/run.sh")), 0755u);
  EXPECT_EQ(modeOf(outFile("Launcher/Bin/windows-amd64/ORVELLAPLUS.EXE")), 0755u);
  EXPECT_EQ(modeOf(outFile("x.bin")), 0755u);
  EXPECT_EQ(modeOf(outFile("plain.txt")), 0644u);
  // Set-id and sticky bits never come out of a zip, with the installer's rules either.
  for (bool entryModes : {false, true}) {
    TempDir b2;
    ASSERT_TRUE(extractZip(*ZipReader::open(zip("modes-setid")), b2.file("out"), UnpackRules{"x", entryModes}));
    EXPECT_EQ(modeOf(b2.file("out/s.bin")), 0755u) << entryModes;
    EXPECT_EQ(modeOf(b2.file("out/g.bin")), entryModes ? 0750u : 0755u);
    EXPECT_EQ(modeOf(b2.file("out/t.txt")), 0644u);
  }
}

TEST_F(ZipFixtures, ReadsInfoZipAnd7Zip) {
  // One tree with a nested file, an executable script, a link and an empty folder.
  TempDir src;
  src.write("tree/docs/readme.txt", std::string(50000, 'r'));
  src.write("tree/run.sh", "#!/bin/sh\necho hi\n");
  ::chmod(src.file("tree/run.sh").c_str(), 0700);
  fs::create_directories(src.file("tree/empty"));
  fs::create_symlink("docs/readme.txt", src.file("tree/link"));
  ProcResult zipped = runProgram("zip", {"-q", "-r", "-y", src.file("info.zip"), "tree"}, {}, src.path());
  ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  ProcResult seven = runProgram("7z", {"a", "-tzip", "-snl", src.file("seven.zip"), "tree"}, {}, src.path());
  ASSERT_EQ(seven.exitCode, 0) << seven.out;
  for (const char* name : {"info.zip", "seven.zip"}) {
    TempDir b2;
    std::string o = b2.file("out");
    Status s = extractZip(src.file(name), o);
    ASSERT_TRUE(s) << name << ": " << s.error().text;
    EXPECT_EQ(*readFile(o + "/tree/docs/readme.txt"), std::string(50000, 'r')) << name;
    EXPECT_EQ(modeOf(o + "/tree/run.sh") & 0100, 0100u) << name;
    EXPECT_TRUE(fs::is_directory(o + "/tree/empty")) << name;
    EXPECT_EQ(fs::read_symlink(o + "/tree/link"), "docs/readme.txt") << name;
  }
  // Info-ZIP's own self-extracting form: a program, then a zip whose offsets were adjusted.
  std::string sfx = src.file("sfx.zip");
  std::ofstream(sfx, std::ios::binary) << *readFile("/bin/true") << *readFile(src.file("info.zip"));
  ASSERT_EQ(runProgram("zip", {"-q", "-A", sfx}).exitCode, 0);
  auto z = ZipReader::open(sfx);
  ASSERT_TRUE(z) << z.error().text;
  EXPECT_TRUE(readAll(*z));
}
