/*
 * Keeps named routes and turns what a handler wrote into an httplib response, deriving the content
 * type from the text when none was set.
 */
#include "web/mux.h"

#include <array>
#include <cctype>

namespace strovia::mux {

// Routes are held by pointer, so the returned reference stays valid as more are added.
Route& Router::HandleFunc(std::string path, HandlerFunc handler) {
    auto route = std::make_unique<Route>();
    route->path = std::move(path);
    route->handler = std::move(handler);
    routes_.push_back(std::move(route));
    return *routes_.back();
}

const Route* Router::Get(std::string_view name) const {
    // With duplicate names, the first one registered wins.
    for (const auto& r : routes_)
        if (r->name == name) return r.get();
    return nullptr;
}

std::string detect_content_type(std::string_view body) {
    size_t start = 0;
    while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
    static constexpr std::array<std::string_view, 6> html_starts{"<!doctype html", "<html", "<head", "<body", "<title", "<h1"};
    for (auto prefix : html_starts) {
        // `start` never passes the end, so the subtraction can't wrap.
        if (body.size() - start < prefix.size()) continue;
        bool same = true;
        for (size_t i = 0; i < prefix.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(body[start + i])) == prefix[i];
        if (same) return "text/html; charset=utf-8";
    }
    return "text/plain; charset=utf-8";
}

void write_response(const Writer& w, httplib::Response& res) {
    res.status = w.status;
    for (const auto& [k, v] : w.headers) res.set_header(k, v);
    // Read first, because set_content writes the Content-Type itself.
    std::string type = res.get_header_value("Content-Type");
    res.set_content(w.body, type.empty() ? detect_content_type(w.body) : type);
}

}  // namespace strovia::mux
