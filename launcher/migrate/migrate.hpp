#pragma once
// Bringing an old install's settings into install/, and the small-file writer used for
// install/install.ini.
#include <string>

#include "util/error.hpp"

// Migrates the app folder once into the current layout, then gives the configured names
// their "+" form. The summary says what happened ("already migrated", "renamed to ...",
// "migrated: ..."; empty in builds other than the invoicing one). Fails only when
// install/install.ini cannot be written.
Result<std::string> migrate(const std::string& appFolder);
