#pragma once
// POST /__update/upload: an uploaded update zip is checked, handed to the updater, and the
// server stops for it.
#include "server/route.hpp"

// Each route made lets one received upload be checked at a time.
routeFamily updateUploadRoute();
