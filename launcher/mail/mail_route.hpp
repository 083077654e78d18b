#pragma once
// The /__mail/ routes: a message the page composed, an alert the server composes, the
// protected alert settings and whether alerts are set up.
#include "server/route.hpp"

// Each route made keeps its own count of the alerts it let through.
routeFamily mailRoute();
