#pragma once
// The server's /__link/ route: the link between the two apps.
#include "server/route.hpp"

routeFamily linkRoute();
