// What every route handler of the sample application works with: the
// request and response, the settings, the two log streams, the renderer, and
// the error a handler returns.
#pragma once

#include <httplib.h>
#include <kainjow/mustache.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/settings.h"

namespace strovia {

using PageData = kainjow::mustache::data;

// The error a handler returns. `message` is what the client is told,
// `cause` is what the request logger records.
struct HttpError {
    int status = 500;
    std::string message = "Internal Server Error";
    std::string cause;
};

HttpError internal_error(std::string cause);

// nullopt: the handler answered.
using Result = std::optional<HttpError>;

// One output stream shared by the request tasks; each write is one piece.
class Sink {
public:
    explicit Sink(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
    void write(std::string_view text) {
        std::lock_guard lock(mutex_);
        write_(text);
    }

private:
    std::mutex mutex_;
    std::function<void(std::string_view)> write_;
};

// Standard output (records, printed rows) and the standard logger (standard
// error, each line prefixed with the local date and time).
struct Logs {
    Sink& out;
    Sink& err;
    void print(std::string_view text) { out.write(text); }
    void log(std::string_view message);
};

class Renderer {
public:
    virtual ~Renderer() = default;
    virtual Result render(httplib::Response& res, const std::string& page, const PageData& data) const = 0;
};

struct Context {
    const httplib::Request& req;
    httplib::Response& res;
    const Settings& settings;
    Logs& logs;
    const Renderer& renderer;

    Result render(const std::string& page, const PageData& data) const { return renderer.render(res, page, data); }
};

using Handler = std::function<Result(Context&)>;

// The page data most pages get.
PageData title_data();

// `text` as a JSON string without the surrounding quotes; bytes that are not
// UTF-8 become U+FFFD.
std::string json_escape(std::string_view text);

// `text` with backslashes and control characters written as escapes, so that
// request input stays on one log line.
std::string log_escape(std::string_view text);

}  // namespace strovia
