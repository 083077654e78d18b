/*
 * Checks an app folder against its signed file list and renders the outcome as a JSON object or
 * one log line. The list is authenticated before its version or paths are used, then each listed
 * path is hashed on disk and compared. All findings gather in one integrityResult, whose Problems
 * list decides the final state.
 */
#include "integrity/integrity.hpp"

#include <chrono>

#include "core/config.hpp"
#include "integrity/manifest.hpp"
#include "platform/platform.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/timefmt.hpp"

integrityResult checkInstallAs(const std::string& appFolder, const std::string& appKey) {
  auto start = std::chrono::steady_clock::now();
  integrityResult r;
  r.At = localTime();
  r.State = "unverified";
  // Every exit passes through here, and an empty Problems list means verified. An early return
  // must therefore add a problem first, or a check that compared nothing would count as a success.
  auto finish = [&] {
    if (r.Problems.empty()) r.State = "verified";
    r.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  // Either may be planted by another user (the other app's folder): regular files only,
  // never waited on, of a size a manifest can have. The small signature first: without it
  // the manifest, up to 16 MiB, need not be read at all.
  auto sig = readRegularFile(joinPath(appFolder, "release-manifest.json.sig"), kSignatureFileLimit);
  Result<std::string> manifest = std::unexpected(Error{"no signature"});
  if (sig) manifest = readRegularFile(joinPath(appFolder, "release-manifest.json"), kManifestLimit);
  if (!manifest || !sig) {
    r.Problems.push_back("The signed file list (release-manifest.json) is missing - this copy can't be verified.");
    return finish();
  }
  auto m = parseManifestAs(*manifest, *sig, appKey);
  if (!m) {
    r.Problems.push_back("The signed file list was changed: " + m.error().text + ".");
    return finish();
  }
  r.Version = m->Version;
  r.Released = m->Released;
  // A version mismatch doesn't end the check, so changed files are still listed beside it.
  if (std::string have = appVersion(appFolder); have != m->Version)
    r.Problems.push_back(strf("The file list is for version %s but the app files say %s.", m->Version, have));
  for (const manifestFile& f : m->Files) {
    // With f.N given, a regular file of another size comes back with an empty digest and is
    // reported as changed below.
    auto h = hashPath(manifestTarget(appFolder, f.P), f.N);
    if (!h) {
      if (!f.Opt) r.Problems.push_back("Missing: " + f.P);
      continue;
    }
    ++r.Checked;
    // The link flag counts too: a regular file holding a link's target text would match in digest
    // and size.
    if (h->hex != f.H || h->size != f.N || h->link != f.Link) r.Problems.push_back("Changed: " + f.P);
  }
  return finish();
}

json::object integrityJSON(const integrityResult& r) {
  json::array problems;
  for (const auto& p : r.Problems) problems.emplace_back(p);
  return json::object{{"state", r.State},   {"version", r.Version},       {"released", r.Released},
                      {"checked", r.Checked}, {"problems", std::move(problems)}, {"at", r.At},
                      {"ms", r.Ms}};
}

std::string integrityLogLine(const integrityResult& r) {
  if (r.State == "verified")
    return strf("file check: verified (%d files, v%s, %d ms)", r.Checked, r.Version, r.Ms);
  // Shortened in a copy, so the totals still come from r.Problems: 8 problems show five and "...
  // and 3 more".
  std::vector<std::string> shown = r.Problems;
  if (shown.size() > 5) {
    shown.resize(5);
    shown.push_back(strf("... and %d more", r.Problems.size() - 5));
  }
  return strf("file check: UNVERIFIED - %d problem(s): %s", r.Problems.size(), joinWith(shown, "; "));
}
