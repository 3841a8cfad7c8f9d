/*
 * Implements the shared helpers of the route handlers: the 500 error, the time-stamped log line,
 * the default page data and two escapers.
 */
#include "web/web.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace strovia {

HttpError internal_error(std::string cause) { return HttpError{500, "Internal Server Error", std::move(cause)}; }

void Logs::log(std::string_view message) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line{stamp};
    line += message;
    // Adds a newline only if the message has none, and the line goes out in one write so that
    // concurrent ones don't mix.
    if (line.empty() || line.back() != '\n') line += '\n';
    err.write(line);
}

PageData title_data() { return PageData{"title", "Page file title!!"}; }

std::string json_escape(std::string_view text) {
    // The dump includes the surrounding quotes, which the next line cuts off.
    std::string quoted = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return quoted.substr(1, quoted.size() - 2);
}

std::string log_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Unsigned, so bytes from 0x80 up aren't taken for control characters and UTF-8 passes
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    // Room for four characters, such as `\x1b`, and the NUL.
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace strovia
