/*
 * Runs tempLike over tables of folder paths, checking the text of each path against known
 * temporary places. Every match has a near miss beside it or in another table, to catch a rule
 * that is too wide. The POSIX tests set the environment first, since part of the answer comes from
 * it.
 */
#include <gtest/gtest.h>

#include "core/temp_place.hpp"
#include "support/temp_dir.hpp"

TEST(TempLike, ArchiveAndExtractionPlaces) {
  // A folder inside an archive is known by a path part that ends in .zip, in either case;
  // ".zipped" must not count.
  const struct {
    const char* folder;
    bool want;
  } cases[] = {
      {"C:\\Users\\ann\\AppData\\Local\\Temp\\Orvella", true},
      {"C:\\Users\\ann\\Downloads\\Orvella.zip\\Orvella", true},
      {"C:\\Users\\ann\\Downloads\\ORVELLA.ZIP\\Orvella", true},
      {"C:\\Users\\ann\\Downloads\\Orvella.zipped\\app", false},
      {"C:\\Apps\\Orvella", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tempLike(c.folder), c.want) << c.folder;
}

#ifndef _WIN32
TEST(TempLike, TemporaryCacheAndTrashFolders) {
  // The variables are fixed before the table runs, because rows such as /scratch/t and .cache
  // depend on them and not on the machine.
  EnvGuard home("HOME", "/home/ann");
  EnvGuard tmp("TMPDIR", "/scratch/t");
  EnvGuard runtime("XDG_RUNTIME_DIR", "/run/user/1000");
  const struct {
    const char* folder;
    bool want;
  } cases[] = {
      {"/tmp", true},
      {"/tmp/", true},
      {"/tmp/Orvella", true},
      {"/tmpfiles/Orvella", false},  // the separator is part of every prefix
      {"/opt/../tmp/Orvella", true},
      {"/scratch/t/x/Orvella", true},
      {"/scratch/tt/Orvella", false},
      {"/var/tmp/Orvella", true},
      {"/private/var/folders/xy/Orvella", true},
      {"/run/user/1000/Orvella", true},
      {"/home/ann/.cache/Orvella", true},
      {"/home/ann/.cached/Orvella", false},
      {"/home/ann/.local/share/Trash/files/Orvella", true},
      {"/home/ann/.fr-Ab12/Orvella", true},
      {"/home/ann/Orvella", false},
      {"/home/ann/apps/tmp/Orvella", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tempLike(c.folder), c.want) << c.folder;
}

TEST(TempLike, WithoutTmpdirOrRuntimeFolder) {
  EnvGuard home("HOME", "/home/ann");
  EnvGuard tmp("TMPDIR", nullptr);
  EnvGuard runtime("XDG_RUNTIME_DIR", nullptr);
  EXPECT_TRUE(tempLike("/tmp/Orvella"));
  // The same paths matched above only through the variables; /tmp needs none.
  EXPECT_FALSE(tempLike("/scratch/t/Orvella"));
  EXPECT_FALSE(tempLike("/run/user/1000/Orvella"));
}
#endif
