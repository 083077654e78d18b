// The secret store on Linux against a real Secret Service (gnome-keyring on a D-Bus session
// of the test's own), then without a keyring, without secret-tool, and with a secret-tool
// that never answers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/linux/secret_linux.hpp"
#include "support/fake_tools.hpp"
#include "support/mail_fixtures.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "util/files.hpp"

namespace {
using namespace std::chrono_literals;
const std::string kFileWhere = "file readable only by this user (no keyring found)";

class SecretStore : public ::testing::Test {
 protected:
  std::string file() const { return dir.file("state/alert-config.dat"); }
  void SetUp() override { dir.write("state/.keep", ""); }
  TempDir dir;
  EnvGuard noDisplay{"DISPLAY", nullptr};  // secret-tool must not start a bus of its own
};
}  // namespace

TEST_F(SecretStore, KeyringHoldsTheTextAndTheFileOnlyTheMarker) {
  SessionKeyring keyring(dir);
  ASSERT_TRUE(keyring.up());
  // An earlier file with wider rights ends up private all the same.
  dir.write("state/alert-config.dat", "old");
  chmod(file().c_str(), 0644);
  ProtectSaved saved = protectSave(file(), "Orvella", "c2VjcmV0IHNldHRpbmdz");
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(saved.where, "Secret Service keyring");
  EXPECT_EQ(readFile(file()).value_or(""), "stored-in-secret-service\n");
  EXPECT_EQ(fileMode(file()), 0600u);
  EXPECT_EQ(keyringLookup("orvellaplus", "Orvella"), "c2VjcmV0IHNldHRpbmdz");
  ProcResult search = runProgram("secret-tool", {"search", "service", "orvellaplus", "account", "Orvella"});
  EXPECT_NE(search.out.find("label = OrvellaPlus Orvella alert config"), std::string::npos) << search.out;
  EXPECT_EQ(protectLoad(file(), "Orvella").value_or("<error>"), "c2VjcmV0IHNldHRpbmdz");
  // Another account is another item.
  EXPECT_EQ(protectLoad(file(), "Other").value_or("<error>"), "<error>");

  protectClear(file(), "Orvella");
  EXPECT_FALSE(fileExists(file()));
  EXPECT_EQ(keyringLookup("orvellaplus", "Orvella"), "");
  protectClear(file(), "Orvella");  // nothing left to clear: nothing happens
  EXPECT_EQ(protectLoad(file(), "Orvella").value_or("<error>"), "");
}

TEST_F(SecretStore, WithoutAKeyringTheFileHoldsTheText) {
  EnvGuard noBus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
  dir.write("state/alert-config.dat", "old");
  chmod(file().c_str(), 0666);
  ProtectSaved saved = protectSave(file(), "Orvella", "dGV4dA==");
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(saved.where, kFileWhere);
  EXPECT_EQ(readFile(file()).value_or(""), "dGV4dA==");
  EXPECT_EQ(fileMode(file()), 0600u);
  dir.write("state/alert-config.dat", "  dGV4dA==\n");
  EXPECT_EQ(protectLoad(file(), "Orvella").value_or("<error>"), "dGV4dA==");
  // The marker is looked up in the keyring, which is not there.
  dir.write("state/alert-config.dat", "stored-in-secret-service\n");
  EXPECT_FALSE(protectLoad(file(), "Orvella"));
  protectClear(file(), "Orvella");
  EXPECT_FALSE(fileExists(file()));
}

TEST_F(SecretStore, MarkersCountOnlyWhole) {
  TempDir empty;
  EnvGuard path("PATH", empty.path());  // no secret-tool
  struct Case {
    std::string content;
    std::string text;  // "<error>": an error
    bool held;         // by a protected store
  } cases[] = {{"stored-in-secret-service\n", "<error>", true},
               {"stored-in-secret-service\n\n", "stored-in-secret-service", false},
               {"stored-in-secret-service", "stored-in-secret-service", false},
               {"stored-in-keychain\n", "<error>", true},  // no macOS security program here
               {"stored-in-keychain\n ", "stored-in-keychain", false},
               {"", "", false}};
  for (const auto& c : cases) {
    dir.write("state/alert-config.dat", c.content);
    EXPECT_EQ(protectHeldByStore(file()), c.held) << c.content;
    auto r = protectLoad(file(), "Orvella");
    EXPECT_EQ(r.value_or("<error>"), c.text) << c.content;
    if (!r) {
      EXPECT_FALSE(r.error().text.empty());
    }
  }
  EXPECT_EQ(protectLoad(dir.file("state/missing.dat"), "Orvella").value_or("<error>"), "");
  EXPECT_FALSE(protectHeldByStore(dir.file("state/missing.dat")));
  protectClear(dir.file("state/missing.dat"), "Orvella");

  // Without secret-tool a save goes to the file.
  ProtectSaved saved = protectSave(file(), "Orvella", "eA==");
  EXPECT_EQ(saved.where, kFileWhere);
  EXPECT_EQ(readFile(file()).value_or(""), "eA==");
  // A file that cannot be written is the one error a save reports.
  saved = protectSave(dir.file("no-such-folder/alert-config.dat"), "Orvella", "eA==");
  ASSERT_TRUE(saved.error);
  EXPECT_NE(saved.error->text.find("Couldn't write"), std::string::npos) << saved.error->text;
}

// A named pipe in the file's place is read as no file, at once (no writer ever comes).
TEST_F(SecretStore, APipeInTheFilesPlaceIsNotWaitedOn) {
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    EXPECT_EQ(protectLoad(file(), "Orvella").value_or("<error>"), "");
    EXPECT_FALSE(protectHeldByStore(file()));
    protectClear(file(), "Orvella");
    done = true;
  });
  for (int i = 0; i < 300 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done) << "still waiting on the pipe";
  // Let a reader that waits go on (a writer that closes at once gives it the end).
  while (!done) {
    int fd = open(file().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) close(fd);
    std::this_thread::sleep_for(10ms);
  }
  reader.join();
  EXPECT_FALSE(fileExists(file()));
}

TEST_F(SecretStore, ASecretToolThatNeverAnswersIsStoppedInTime) {
  writeExecutable(dir, "bin/secret-tool", "#!/bin/sh\nexec /bin/sleep 60\n");
  EnvGuard path("PATH", dir.file("bin"));
  auto start = std::chrono::steady_clock::now();
  ProtectSaved saved = protectSaveTimed(file(), "Orvella", "eA==", 300ms);
  EXPECT_EQ(saved.where, kFileWhere);  // counts as no keyring
  EXPECT_EQ(readFile(file()).value_or(""), "eA==");
  dir.write("state/alert-config.dat", "stored-in-secret-service\n");
  auto loaded = protectLoadTimed(file(), "Orvella", 300ms);
  ASSERT_FALSE(loaded);  // an error for a load
  EXPECT_NE(loaded.error().text.find("did not answer"), std::string::npos) << loaded.error().text;
  protectClearTimed(file(), "Orvella", 300ms);
  EXPECT_FALSE(fileExists(file()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}
