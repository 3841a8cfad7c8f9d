// The second router: routes by exact path and method, with names by which
// the server looks them up to take them over.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace strovia::mux {

// What a second-router handler writes; the content type, when the handler
// sets none, is derived from the written text.
struct Writer {
    int status = 200;
    httplib::Headers headers;
    std::string body;
    void write(std::string_view text) { body.append(text); }
};

using HandlerFunc = std::function<void(const httplib::Request&, Writer&)>;

struct Route {
    std::string path;
    std::string name;
    std::vector<std::string> methods;
    HandlerFunc handler;

    Route& Methods(std::vector<std::string> m) {
        methods = std::move(m);
        return *this;
    }
    Route& Name(std::string n) {
        name = std::move(n);
        return *this;
    }
};

class Router {
public:
    Route& HandleFunc(std::string path, HandlerFunc handler);
    // nullptr when no route has that name.
    const Route* Get(std::string_view name) const;

private:
    std::vector<std::unique_ptr<Route>> routes_;
};

// "text/html; charset=utf-8" for text that starts as an HTML document,
// else "text/plain; charset=utf-8".
std::string detect_content_type(std::string_view body);

// Answers the server's response from what a second-router handler wrote.
void write_response(const Writer& w, httplib::Response& res);

}  // namespace strovia::mux
