#pragma once
// The guided installer's page, written for the invoicing product; installPage() gives it
// with the build's display name and data-folder description.
#include <string>

std::string installPage();
