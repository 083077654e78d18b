#pragma once
// /__shortcut/create and /__shortcut/status, after the gate let them through.
#include "server/route.hpp"

routeFamily shortcutRoute();
