#pragma once
// Whether an app folder sits where it may vanish: a temporary, cache, trash or
// archive-extraction place.
#include <string>

bool tempLike(const std::string& folder);
