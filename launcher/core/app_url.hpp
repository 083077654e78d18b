#pragma once
// The URL every process opens the app at, from the address mode in the state folder.
#include <string>

std::string appURL(const std::string& stateFolder, int port);
// Appends a pending page hash to a URL that ends with "/" (never to the move page).
std::string withHash(const std::string& url, const std::string& hash);
// The URL as a browser is sent to it: with a query value of this open (before the page hash),
// so that no copy of the page that an earlier holder of the port left in the browser's cache
// can stand in for it.
std::string freshURL(const std::string& url);
