#pragma once
// Pieces of the data store that are useful on their own.
#include <string>
#include <string_view>

#include "util/error.hpp"

bool validDataName(std::string_view name);
// True when both texts hold equal JSON values (member order, spacing and number notation
// do not matter; integers compare exactly); texts that are not JSON compare trimmed.
bool jsonEq(std::string_view a, std::string_view b);
// Writes through "<path>.part" (mode 0600, flushed), renames it into place (up to 20
// attempts 150 ms apart) and flushes the folder.
Status writeAtomicData(const std::string& path, const std::string& bytes);
