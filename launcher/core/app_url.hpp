#pragma once
// The URL every process opens the app at, from the address mode in the state folder.
#include <string>

std::string appURL(const std::string& stateFolder, int port);
// Appends a pending page hash to a URL that ends with "/" (never to the move page).
std::string withHash(const std::string& url, const std::string& hash);
