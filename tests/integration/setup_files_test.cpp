// The file copy routines with permission bits and symbolic links, and the launcher
// programs' execute bits (the rows both systems share are unit tests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

#include "files/files.hpp"
#include "support/temp_dir.hpp"
#include "util/files.hpp"

namespace fs = std::filesystem;

namespace {
unsigned modeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The temporary files left below a folder (a batch names them <target>.<tag>.tmp).
std::vector<std::string> tempsIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".tmp") out.push_back(e.path().string());
  return out;
}
}  // namespace

TEST(CopyFile, ReplacesTheTargetWithTheExactMode) {
  TempDir t;
  std::string src = t.write("src", "new bytes"), dst = t.write("dst", "old");
  ::chmod(dst.c_str(), 0600);
  ::umask(077);
  Status s = copyFile(src, dst, 0755);
  ::umask(022);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*readFile(dst), "new bytes");
  EXPECT_EQ(modeOf(dst), 0755u);
  EXPECT_FALSE(fs::exists(dst + ".tmp"));
  // Set-id and sticky bits are never carried over, asked for or the source's own.
  ASSERT_TRUE(copyFile(src, dst, 06755));
  EXPECT_EQ(modeOf(dst), 0755u);
  std::string inTree = t.write("tree/setuid", "s");
  ::chmod(inTree.c_str(), 04755);
  ASSERT_TRUE(copyTree(t.file("tree"), t.file("copy")));
  EXPECT_EQ(modeOf(t.file("copy/setuid")), 0755u);
}

// A named pipe (planted in a copied tree) is refused at once, never waited on.
TEST(CopyFile, ANamedPipeIsRefusedWithoutWaiting) {
  TempDir t;
  t.write("tree/a.txt", "a");
  ASSERT_EQ(::mkfifo(t.file("tree/pipe").c_str(), 0644), 0);
  EXPECT_FALSE(copyFile(t.file("tree/pipe"), t.file("copy"), 0644));
  EXPECT_FALSE(fs::exists(t.file("copy")));
  EXPECT_FALSE(fs::exists(t.file("copy.tmp")));
  EXPECT_FALSE(copyTree(t.file("tree"), t.file("tree2")));
  EXPECT_FALSE(sameFile(t.file("tree/pipe"), t.file("tree/pipe")));
}

TEST(CopyFile, NeverWritesThroughALinkAtTheTemporaryName) {
  TempDir t, outside;
  std::string victim = outside.write("victim", "untouched");
  std::string src = t.write("src", "data");
  fs::create_symlink(victim, t.file("dst.tmp"));
  ASSERT_TRUE(copyFile(src, t.file("dst"), 0644));
  EXPECT_EQ(*readFile(victim), "untouched");
  EXPECT_EQ(*readFile(t.file("dst")), "data");
}

TEST(CopyTrees, FollowOrReproduceLinks) {
  TempDir t;
  t.write("src/a/file.sh", "#!/bin/sh\n");
  ::chmod(t.file("src/a/file.sh").c_str(), 0750);
  fs::create_symlink("a/file.sh", t.file("src/link"));
  ::chmod(t.file("src/a").c_str(), 0500);
  ASSERT_TRUE(copyTree(t.file("src"), t.file("tree")));
  EXPECT_FALSE(fs::is_symlink(t.file("tree/link")));
  EXPECT_EQ(*readFile(t.file("tree/link")), "#!/bin/sh\n");
  EXPECT_EQ(modeOf(t.file("tree/a/file.sh")), 0750u);
  EXPECT_EQ(modeOf(t.file("tree/a")), 0755u);
  ASSERT_TRUE(copyBundle(t.file("src"), t.file("bundle")));
  EXPECT_EQ(fs::read_symlink(t.file("bundle/link")), "a/file.sh");
  EXPECT_EQ(modeOf(t.file("bundle/a")), 0700u);
  ::chmod(t.file("src/a").c_str(), 0755);
}

TEST(LauncherFiles, ExecBits) {
  TempDir t;
  auto mk = [&](const char* rel, unsigned mode) {
    std::string p = t.write(rel, "x");
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::string a = mk("launcher/bin/linux-amd64/orvellaplus", 0644), b = mk("launcher/bin/x/orvellaplus", 0700),
              c = mk("tools/go.sh", 0711), d = mk("install/go.sh", 0644), e = mk("Data/go.sh", 0644),
              f = mk("js/go.sh", 0644), g = mk("vendor/go.sh", 0644), h = mk("readme.txt", 0644);
  fixExecBits(t.path());
  EXPECT_EQ(modeOf(a), 0755u);
  EXPECT_EQ(modeOf(b), 0755u);
  EXPECT_EQ(modeOf(c), 0711u);
  for (const auto& p : {d, e, f, g, h}) EXPECT_EQ(modeOf(p), 0644u) << p;
}

TEST(ReplaceFile, WritesThroughATemporaryAndRenamesOver) {
  TempDir t, outside;
  std::string ini = t.write("install/install.ini", "data=/old\n");
  std::string victim = outside.write("victim", "untouched");
  fs::create_symlink(victim, ini + ".tmp");  // a leftover in the way is replaced, not followed
  ASSERT_TRUE(replaceFile(ini, "data=/new\n", 0644));
  EXPECT_EQ(*readFile(ini), "data=/new\n");
  EXPECT_EQ(modeOf(ini), 0644u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ini + ".tmp")));
  EXPECT_EQ(*readFile(victim), "untouched");
}

// A batch changes no target before finish (dropped, it leaves only the folders it made);
// finish puts every file in place with its mode and leaves no temporary file.
TEST(CopyBatch, ReplacesTheTargetsOnlyAtFinish) {
  TempDir t;
  t.write("src/a.txt", "new a");
  std::string script = t.write("src/sub/b.sh", "new b");
  ::chmod(script.c_str(), 0750);
  t.write("dst/a.txt", "old a");
  {
    CopyBatch dropped;
    ASSERT_TRUE(dropped.copyTree(t.file("src"), t.file("dst")));
    EXPECT_EQ(*readFile(t.file("dst/a.txt")), "old a");
  }
  EXPECT_EQ(*readFile(t.file("dst/a.txt")), "old a");
  EXPECT_EQ(tempsIn(t.file("dst")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(t.file("dst/sub/b.sh")));

  CopyBatch batch;
  ASSERT_TRUE(batch.copyTree(t.file("src"), t.file("dst")));
  ASSERT_TRUE(batch.copyFile(t.file("src/a.txt"), t.file("dst/single"), 0600));
  EXPECT_EQ(*readFile(t.file("dst/a.txt")), "old a");
  Status s = batch.finish();
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(*readFile(t.file("dst/a.txt")), "new a");
  EXPECT_EQ(*readFile(t.file("dst/sub/b.sh")), "new b");
  EXPECT_EQ(modeOf(t.file("dst/sub/b.sh")), 0750u);
  EXPECT_EQ(modeOf(t.file("dst/single")), 0600u);
  EXPECT_EQ(tempsIn(t.file("dst")), std::vector<std::string>{});
}

// A target that cannot be replaced (a folder with content in its place) ends the finish with
// the rename's error: the files before it are in place, no temporary file remains.
TEST(CopyBatch, ATargetThatCannotBeReplacedStopsTheFinish) {
  TempDir t;
  t.write("src/1.txt", "one");
  t.write("src/2.txt", "two");
  t.write("src/3.txt", "three");
  t.write("dst/2.txt/inside", "in the way");
  {
    CopyBatch batch;
    ASSERT_TRUE(batch.copyTree(t.file("src"), t.file("dst")));
    EXPECT_FALSE(batch.finish());
  }
  EXPECT_EQ(*readFile(t.file("dst/1.txt")), "one");
  EXPECT_EQ(*readFile(t.file("dst/2.txt/inside")), "in the way");
  EXPECT_FALSE(fs::exists(t.file("dst/3.txt")));
  EXPECT_EQ(tempsIn(t.file("dst")), std::vector<std::string>{});
}

// The files a finish replaces stay open, as many as asked for, until the batch goes: their
// space is freed then. The targets are the new files all the same.
TEST(CopyBatch, HoldsTheReplacedFilesUntilItGoes) {
  auto heldOpen = [](const std::string& dir) {  // this process's open files that were removed from dir
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      std::string to = fs::read_symlink(e.path(), ec).string();
      if (to.rfind(dir + "/", 0) == 0 && to.size() > 10 && to.substr(to.size() - 10) == " (deleted)") ++n;
    }
    return n;
  };
  struct Case {
    size_t most, held;
  } cases[] = {{0, 0}, {2, 2}, {10, 3}};  // three files replaced, one new
  for (const Case& c : cases) {
    TempDir t;
    for (const char* name : {"a", "b", "c", "new"}) t.write(std::string("src/") + name, std::string("new ") + name);
    for (const char* name : {"a", "b", "c"}) t.write(std::string("dst/") + name, std::string("old ") + name);
    {
      CopyBatch batch;
      batch.holdReplaced(c.most);
      ASSERT_TRUE(batch.copyTree(t.file("src"), t.file("dst")));
      ASSERT_TRUE(batch.finish());
      EXPECT_EQ(heldOpen(t.file("dst")), c.held) << c.most;
      for (const char* name : {"a", "b", "c", "new"})
        EXPECT_EQ(*readFile(t.file(std::string("dst/") + name)), std::string("new ") + name);
    }
    EXPECT_EQ(heldOpen(t.file("dst")), 0u) << c.most;
  }
}

// A restore's copy: the target becomes the source tree (links as links, folder and file
// modes, an entry of the other kind replaced), what the source lacks goes, a kept entry stays.
TEST(CopyBatch, CopyExactThenRemoveExtraMirrorsTheTree) {
  TempDir t;
  t.write("src/a.txt", "old a");
  t.write("src/sub/b.txt", "old b");
  ::chmod(t.file("src/sub").c_str(), 0750);
  fs::create_symlink("a.txt", t.file("src/alias"));
  fs::create_symlink("sub", t.file("src/dirlink"));
  t.write("src/was-a-file", "file");
  t.write("dst/a.txt", "new a");
  t.write("dst/sub/b.txt", "new b");
  t.write("dst/sub/new.txt", "new in the update");
  t.write("dst/alias", "a file where a link was");
  t.write("dst/was-a-file/x", "a folder where a file was");
  t.write("dst/kept.txt", "the install's own");
  t.write("dst/sub/left.abcd.tmp", "a cut-off copy's leftover");
  auto keep = [](const std::string& rel) { return rel == "kept.txt"; };
  {
    CopyBatch batch;
    ASSERT_TRUE(batch.copyExact(t.file("src"), t.file("dst"), keep));
    Status s = batch.finish();
    ASSERT_TRUE(s) << s.error().text;
  }
  ASSERT_TRUE(removeExtra(t.file("src"), t.file("dst"), keep));
  EXPECT_EQ(*readFile(t.file("dst/a.txt")), "old a");
  EXPECT_EQ(*readFile(t.file("dst/sub/b.txt")), "old b");
  EXPECT_EQ(modeOf(t.file("dst/sub")), 0750u);
  EXPECT_EQ(fs::read_symlink(t.file("dst/alias")), "a.txt");
  EXPECT_EQ(fs::read_symlink(t.file("dst/dirlink")), "sub");
  EXPECT_EQ(*readFile(t.file("dst/was-a-file")), "file");
  EXPECT_EQ(*readFile(t.file("dst/kept.txt")), "the install's own");
  EXPECT_FALSE(fs::exists(t.file("dst/sub/new.txt")));
  EXPECT_EQ(tempsIn(t.file("dst")), std::vector<std::string>{});
}

// A link of an update may lead only to an entry of the update, by its text alone.
TEST(LinkStaysInside, OnlyToAnEntryOfTheFolder) {
  TempDir t;
  t.write("u/js/app.js", "app");
  t.write("u/defaults/alive.txt", "x");
  fs::create_symlink("defaults", t.file("u/dl"));
  struct Case {
    const char* link;
    const char* text;
    bool inside;
  } cases[] = {
      {"js/l", "app.js", true},           {"js/more", "../defaults", true}, {"top", "js", true},
      {"js/gone", "missing.js", false},    {"js/up", "../../x", false},      {"js/abs", "/etc/passwd", false},
      {"back", "../u/js", false},          {"js/self", "..", false},         {"js/through", "../dl/alive.txt", false},
  };
  for (const Case& c : cases) {
    fs::create_symlink(c.text, t.file("u/" + std::string(c.link)));
    EXPECT_EQ(linkStaysInside(t.file("u"), c.link), c.inside) << c.link << " -> " << c.text;
  }
}
