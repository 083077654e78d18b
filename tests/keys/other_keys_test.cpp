// This program is built with two other release keys than the development pair: what the
// development key signed must be refused, what the configured keys signed accepted.
#include <gtest/gtest.h>

#include "integrity/integrity.hpp"
#include "integrity/manifest.hpp"
#include "support/release_sign.hpp"
#include "util/files.hpp"

TEST(OtherKeys, TheBuildSettingDecidesWhichKeysAreTrusted) {
  TempDir t;
  std::string app = copyDemoApp(t);  // signed with the development key dev-1
  integrityResult r = checkInstallAs(app, "orvellaplus");
  EXPECT_EQ(r.State, "unverified");
  ASSERT_EQ(r.Problems.size(), 1u);
  EXPECT_EQ(r.Problems[0],
            "The signed file list was changed: its signature is missing or doesn't match the Kelvaro release key.");
  for (const char* key : {"other-1", "other-2"}) {
    signFolder(app, keyPem(key));
    r = checkInstallAs(app, "orvellaplus");
    EXPECT_EQ(r.State, "verified") << key << ": " << (r.Problems.empty() ? "" : r.Problems[0]);
  }
  signFolder(app, keyPem("dev-2"));
  EXPECT_EQ(checkInstallAs(app, "orvellaplus").State, "unverified");
}
