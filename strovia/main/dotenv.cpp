/*
 * Turns .env text into a map and copies that map into the process environment. Each line is
 * trimmed, split at its first equals sign and unquoted; lines without a key or an equals sign are
 * skipped silently.
 */
#include "main/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace strovia {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string unquote(std::string_view v) {
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // The bound keeps the closing quote out of an escape: in "a\" the backslash is the
            // last inner character and stays literal. Otherwise \n and \t are translated and any
            // other escaped character stands for itself.
            if (v[i] == '\\' && i + 2 < v.size()) {
                char e = v[++i];
                out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    // Only a # after a space starts a comment, so a#b stays whole while a #b gives a.
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
    return std::string(v);
}

}  // namespace

std::map<std::string, std::string> parse_dotenv(std::string_view text) {
    std::map<std::string, std::string> vars;
    std::istringstream lines{std::string(text)};
    for (std::string raw; std::getline(lines, raw);) {
        std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') continue;
        if (line.substr(0, 7) == "export ") line = trim(line.substr(7));
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(line.substr(0, eq));
        if (key.empty()) continue;
        // A repeated key keeps its last value.
        vars[std::string(key)] = unquote(trim(line.substr(eq + 1)));
    }
    return vars;
}

bool load_dotenv(const std::string& path) {
    std::ifstream file(path);
    if (!file) return false;
    std::stringstream text;
    text << file.rdbuf();
    // The final 0 tells setenv not to overwrite an existing variable.
    for (const auto& [k, v] : parse_dotenv(text.str())) setenv(k.c_str(), v.c_str(), 0);
    return true;
}

}  // namespace strovia
