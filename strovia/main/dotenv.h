// The .env loader: KEY=VALUE lines, "#" comments, single or double quotes.
// A variable already in the process environment keeps its value.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace strovia {

// The assignments of a .env text, in file order of keys.
std::map<std::string, std::string> parse_dotenv(std::string_view text);

// Loads the file into the process environment; false when it can't be read.
bool load_dotenv(const std::string& path);

}  // namespace strovia
