/*
 * Builds the settings by starting from the struct's defaults and overwriting those for which the
 * environment has a usable value. Each reader leaves its target untouched otherwise.
 */
#include "web/settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace strovia {
namespace {

// A variable that is set but empty does replace the default.
void read_text(const char* name, std::string& into) {
    if (const char* v = std::getenv(name)) into = v;
}

void read_port(const char* name, int& into) {
    const char* v = std::getenv(name);
    if (!v) return;
    std::string_view s{v};
    int port = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // The whole text must be a number from 1 to 65535, so "3306x" and "0" keep the default.
    if (ec == std::errc{} && end == s.data() + s.size() && port > 0 && port < 65536) into = port;
}

// ":1323" or "host:port"
void read_listen_address(Settings& s) {
    const char* v = std::getenv("STROVIA_ADDR");
    if (!v) return;
    std::string_view addr{v};
    // The last colon splits, so "[::1]:1323" gives the host "[::1]".
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos) return;
    int port = 0;
    auto digits = addr.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // Unlike `read_port`, port 0 is accepted here. Nothing is assigned before this check, so host
    // and port change together or not at all.
    if (ec != std::errc{} || end != digits.data() + digits.size() || port < 0 || port > 65535) return;
    s.listen_port = port;
    s.listen_host = colon == 0 ? "0.0.0.0" : std::string(addr.substr(0, colon));
}

}  // namespace

Settings settings_from_environment() {
    Settings s;
    read_listen_address(s);
    read_text("STROVIA_SELF_URL", s.self_url);
    read_text("STROVIA_STATIC_DIR", s.static_dir);
    read_text("STROVIA_VIEW_DIR", s.view_dir);
    read_text("STROVIA_HTTPCALL_URL", s.httpcall_url);
    read_text("STROVIA_HTTPCALL_CA", s.httpcall_ca_file);
    read_text("MYSQL_HOST", s.mysql_host);
    read_port("MYSQL_PORT", s.mysql_port);
    read_text("MYSQL_USER", s.mysql_user);
    read_text("MYSQL_PASSWORD", s.mysql_password);
    read_text("MONGO_HOST", s.mongo_host);
    read_port("MONGO_PORT", s.mongo_port);
    read_text("CASSANDRA_HOST", s.cassandra_host);
    read_port("CASSANDRA_PORT", s.cassandra_port);
    read_text("POSTGRES_USER", s.postgres_user);
    read_text("POSTGRES_PASS", s.postgres_pass);
    read_text("POSTGRES_FALLBACK_PASSWORD", s.postgres_fallback_password);
    read_text("POSTGRES_HOST", s.postgres_host);
    read_port("POSTGRES_PORT", s.postgres_port);
    return s;
}

}  // namespace strovia
