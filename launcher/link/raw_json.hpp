#pragma once
// Members of a JSON object kept as their exact text, for values the server passes on
// without looking into them.
#include <optional>
#include <string>
#include <string_view>

// The exact text of the top-level member `key` of a JSON object text that already decoded:
// an exact name match first, else the first one equal without regard to case.
std::optional<std::string> rawJSONMember(std::string_view objectText, std::string_view key);

// The same JSON text with "<", ">", "&", U+2028 and U+2029 written as \u escapes. In valid
// JSON these occur only inside strings, where the escape means the same character.
std::string escapeJSONForPage(std::string_view jsonText);
