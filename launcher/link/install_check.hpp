#pragma once
// What the link reads of an install file check: its state word, version and problems.
#include "setup/integrity.hpp"
