#pragma once
// The guided installer: a local install page on a port of its own, answered until the page
// installs (exit 0), cancels (2) or falls silent (3); 1 when it cannot start.
#include "installer/installer.hpp"

int runSetup(setupSource src);
