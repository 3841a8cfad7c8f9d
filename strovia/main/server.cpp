/*
 * Builds the application state and connects it to an httplib server. A request first resets the
 * thread's trace, then runs its route handler, and is finally logged with the time and error held
 * in that trace. Handlers passed through wrap get a Context and have both returned errors and
 * exceptions turned into JSON answers; the second router's handlers are called directly and rely
 * on the server-wide exception handler. The installed callbacks keep references to the App, so it
 * must outlive the server.
 */
#include "main/server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "api/api.h"
#include "handler/handler.h"
#include "main/db_routes.h"
#include "web/recovery.h"

namespace strovia {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What the request logger needs from the request's task: httplib runs a
// request from routing to logging on one thread.
struct RequestTrace {
    Clock::time_point start;
    // What the log line reports; it stays empty unless answer_error ran for this request.
    std::string error;
};
// Reset by the pre-routing handler, since a thread serves many requests and would otherwise carry
// over an old error.
thread_local RequestTrace current_request;

std::string rfc3339_now() {
    auto now = std::chrono::system_clock::now();
    auto since = now.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    long nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
    std::time_t t = secs.count();
    std::tm local{};
    localtime_r(&t, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);  // +hhmm
    char out[64];
    // The RFC wants a colon that %z doesn't give: "+0530" is cut into "+05" and "30" and printed
    // as "+05:30".
    std::snprintf(out, sizeof out, "%s.%09ld%.3s:%.2s", date, nanos, zone, zone + 3);
    return out;
}

// The duration as a short text: "850ns", "12.5µs", "3.2ms", "1.5s".
std::string human_duration(long long ns) {
    struct Unit {
        long long size;
        const char* name;
    };
    // Largest first, because the loop takes the first unit that fits.
    static constexpr Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}};
    for (const auto& u : units) {
        if (ns < u.size) continue;
        char text[48];
        // Six decimals always leave a point in the text, where the trimming of zeros stops: 12500
        // gives "12.500000", then "12.5µs", and 2000000000 gives "2.", then "2s".
        std::snprintf(text, sizeof text, "%.6f", static_cast<double>(ns) / static_cast<double>(u.size));
        std::string s = text;
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        return s + u.name;
    }
    return std::to_string(ns) + "ns";
}

void log_request(Logs& logs, const httplib::Request& req, const httplib::Response& res) {
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - current_request.start).count();
    // The declared length wins; without the header the size of the received body is logged
    // instead.
    std::string in = req.get_header_value("Content-Length");
    nlohmann::ordered_json line{
        {"time", rfc3339_now()},
        {"id", req.get_header_value("X-Request-ID")},
        {"remote_ip", req.remote_addr},
        {"host", req.get_header_value("Host")},
        {"method", req.method},
        {"uri", req.target},
        {"user_agent", req.get_header_value("User-Agent")},
        {"status", res.status},
        {"error", current_request.error},
        {"latency", ns},
        {"latency_human", human_duration(ns)},
        {"bytes_in", in.empty() ? std::to_string(req.body.size()) : in},
        {"bytes_out", std::to_string(res.body.size())},
    };
    // Request headers and the target may hold bytes that aren't UTF-8. The replace mode
    // substitutes them, where the default mode would throw inside the logger.
    logs.print(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void answer_error(httplib::Response& res, const HttpError& e) {
    // The cause goes to the log only; the client sees just the message. With no cause, the message
    // serves for both.
    current_request.error = e.cause.empty() ? e.message : e.cause;
    res.status = e.status;
    res.set_content(nlohmann::json{{"message", e.message}}.dump() + "\n", "application/json; charset=UTF-8");
}

// The recovery layer: a handler that throws is logged with its stack and
// answered with an internal-server-error response.
void recover(Logs& logs, httplib::Response& res, const std::string& what, const std::string& stack) {
    logs.log("[PANIC RECOVER] " + log_escape(what) + "\n" + stack);
    answer_error(res, internal_error(what));
}

// Adapts a Handler to httplib. The lambda owns its copy of the handler but only refers to app, and
// builds a fresh Context for every request.
httplib::Server::Handler wrap(App& app, Handler h) {
    return [&app, h = std::move(h)](const httplib::Request& req, httplib::Response& res) {
        Context c{req, res, app.settings, app.logs, app.templates};
        try {
            // An empty result means that the handler has already filled the response.
            if (auto e = h(c)) answer_error(res, *e);
        } catch (const HandlerAbort& e) {
            recover(app.logs, res, e.what(), e.stack());
        } catch (const std::exception& e) {
            recover(app.logs, res, e.what(), current_stack());
        } catch (...) {
            recover(app.logs, res, "unknown error", current_stack());
        }
    };
}

std::string content_type_for(const fs::path& file) {
    static const std::pair<const char*, const char*> types[] = {
        {".css", "text/css; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".svg", "image/svg+xml"},
        {".png", "image/png"}, {".jpg", "image/jpeg"}, {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"}};
    // Only the last extension counts, so "a.min.js" is looked up as ".js". The comparison is
    // case-sensitive, and ".PNG" gets the default type.
    std::string ext = file.extension().string();
    for (auto [e, t] : types)
        if (ext == e) return t;
    return "application/octet-stream";
}

void register_static(httplib::Server& server, App& app) {
    server.Get(R"(/static/(.*))", wrap(app, [&app](Context& c) -> Result {
                   // Group 1 of the pattern: the part of the path after "/static/".
                   std::string rel = c.req.matches[1];
                   auto body = read_static_file(app.static_root, rel);
                   if (!body) return HttpError{404, "Not Found", "static: no such file: " + log_escape(rel)};
                   c.res.set_content(*body, content_type_for(rel));
                   return std::nullopt;
               }));
}

void bridge_second_router(httplib::Server& server, const mux::Router& router) {
    static const std::pair<const char*, const char*> named_routes[] = {{"mux", "/mux/"}};
    for (auto [name, path] : named_routes) {
        const mux::Route* route = router.Get(name);
        // A name the router doesn't know is passed over, and its path then gets no route.
        if (!route) continue;
        // Captures a pointer to a route of the router, which must therefore live as long as the
        // server. The handler writes to a mux::Writer, and only a completed run is copied into the
        // response.
        auto handler = [route](const httplib::Request& req, httplib::Response& res) {
            mux::Writer w;
            route->handler(req, w);
            mux::write_response(w, res);
        };
        for (const auto& m : route->methods) {
            if (m == "GET") server.Get(path, handler);
            if (m == "PUT") server.Put(path, handler);
            if (m == "POST") server.Post(path, handler);
            if (m == "DELETE") server.Delete(path, handler);
        }
    }
}

Result page(Context& c, const char* name) { return c.render(name, title_data()); }

Result getulmo(Context& c) {
    // Query values are escaped before they reach the log; an absent parameter is logged as empty.
    c.logs.log("\nname=" + log_escape(c.req.get_param_value("name")) + ",type=" + log_escape(c.req.get_param_value("type")));
    return page(c, "cats.html");
}

// Sends one GET to the configured URL and renders the same page whatever comes of it; failures
// show up only in the log.
Result http_callout(Context& c) {
    const std::string& url = c.settings.httpcall_url;
    auto scheme_end = url.find("://");
    if (url.rfind("https://", 0) != 0 || scheme_end + 3 >= url.size()) {
        c.logs.log("Error : creating new request.");
        return page(c, "httpcall.html");
    }
    // Starts past the slashes of the scheme, so the first slash found begins the path. With none,
    // the whole URL is the origin and "/" is requested.
    auto path_start = url.find('/', scheme_end + 3);
    std::string origin = url.substr(0, path_start);
    std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
    httplib::Client client(origin);
    client.enable_server_certificate_verification(true);
    if (!c.settings.httpcall_ca_file.empty()) client.set_ca_cert_path(c.settings.httpcall_ca_file.c_str());
    // No time-out of its own: as long as the transport allows.
    client.set_connection_timeout(std::chrono::hours(1));
    client.set_read_timeout(std::chrono::hours(1));
    client.set_write_timeout(std::chrono::hours(1));
    auto answer = client.Get(path);
    // The result is empty only when the exchange itself failed; an error status from the server
    // still counts as an answer.
    if (!answer) c.logs.log("Error : reading response. " + httplib::to_string(answer.error()));
    return page(c, "httpcall.html");
}

}  // namespace

// Expects root in canonical form, as make_app stores it, because the resolved file path is
// compared with it.
std::optional<std::string> read_static_file(const std::string& root, const std::string& relative) {
    std::error_code ec;
    // Joining an absolute path would discard root altogether.
    if (relative.empty() || fs::path(relative).is_absolute()) return std::nullopt;
    fs::path file = fs::canonical(fs::path(root) / relative, ec);
    if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
    const fs::path base(root);
    // Compares whole path components, not characters: with root /a/static, the file /a/static2/x
    // stops at the last component of root and is refused.
    auto [base_end, file_it] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (base_end != base.end()) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream body;
    body << in.rdbuf();
    return body.str();
}

std::unique_ptr<App> make_app(Settings settings, Logs logs, std::string& error) {
    std::error_code ec;
    fs::path root = fs::canonical(settings.static_dir, ec);
    if (ec || !fs::is_directory(root)) {
        error = "static directory not found: " + settings.static_dir;
        return nullptr;
    }
    // Has to come before settings is moved into the App below, since it reads view_dir.
    auto templates = TemplateRegistry::load(settings.view_dir, kPageNames, error);
    if (!templates) return nullptr;
    auto app = std::unique_ptr<App>(new App{std::move(settings), logs, std::move(*templates), root.string(), {}, {}});
    // bridge_second_router finds this route by the name "mux"; the two must agree.
    app->mux.HandleFunc("/mux/", handler::HttpHandler).Methods({"GET", "PUT"}).Name("mux");
    return app;
}

void install_routes(httplib::Server& server, App& app) {
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        current_request = RequestTrace{Clock::now(), {}};
        // Unhandled lets httplib go on to normal routing.
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_logger([&app](const httplib::Request& req, const httplib::Response& res) { log_request(app.logs, req, res); });
    // Reached by exceptions from handlers that don't go through wrap, such as the second router's.
    // The exception itself isn't examined, so the text is fixed.
    server.set_exception_handler([&app](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        recover(app.logs, res, "unhandled error", current_stack());
    });

    register_static(server, app);
    bridge_second_router(server, app.mux);
    struct Entry {
        const char* method;
        const char* path;
        Handler handler;
    };
    const Entry routes[] = {
        {"GET", "/hello", [](Context& c) { return page(c, "hello.html"); }},
        {"GET", "/", handler::HomeHandler},
        {"GET", "/about", handler::AboutHandler},
        {"GET", "/api/get-full-name", api::GetFullName},
        {"POST", "/api/post-full-name", api::PostFullName},
        {"GET", "/json", [](Context& c) { return page(c, "json.html"); }},
        {"GET", "/page", [](Context& c) { return page(c, "page.html"); }},
        {"GET", "/mysql", mainAdmin},
        {"GET", "/mongodb", mainmongo},
        {"GET", "/cassandra", [&app](Context& c) { return maincassandra(c, app.cassandra); }},
        {"GET", "/postgres", GetMovies},
        {"GET", "/postpg", Postpg},
        {"GET", "/cats", getulmo},
        {"GET", "/httpcall", http_callout},
    };
    for (const auto& e : routes) {
        // Only "POST" is told apart; an entry with any other method is registered as GET.
        if (std::string_view(e.method) == "POST") server.Post(e.path, wrap(app, e.handler));
        else server.Get(e.path, wrap(app, e.handler));
    }
}

}  // namespace strovia
