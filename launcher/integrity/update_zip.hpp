#pragma once
// The two checks an update zip passes before anything of it is installed: its structure
// (one update folder, no install folders or files, the required files, a version marker
// that index.html agrees with) and its signature (every file listed in the signed release
// manifest inside it, with its digest, and nothing else). The server runs both on an upload;
// the updater runs them again before it unpacks.
#include <string>

#include "util/error.hpp"
#include "util/json.hpp"

// The camel name plus "-update/": the one folder every entry lies in.
std::string updateFolder();

// The structural check; gives the version text of update-manifest.json.
Result<std::string> validateUpdateZip(const std::string& zipPath);
// The signature check (manifest signed, its version equal to the one given, every listed file
// present and unchanged, no unlisted file).
Status checkUpdateSignature(const std::string& zipPath, const std::string& version);

// After both checks: every link entry leads, by its text, to an entry of the update (the
// rule the updater applies when it installs the link).
Status checkUpdateLinks(const std::string& zipPath);

// The text of update-manifest.json's version: a text as it is, a number in its shortest
// form with an exponent from seven integer digits on (127, 1.5, 1e+06); empty otherwise.
std::string versionText(const json::value& v);
