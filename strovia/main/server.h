// The web server of the sample application: middleware, the static files,
// the second router's routes and the route table.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "main/cassandra_route.h"
#include "main/templates.h"
#include "web/mux.h"
#include "web/web.h"

namespace strovia {

struct App {
    Settings settings;
    Logs logs;
    TemplateRegistry templates;
    std::string static_root;  // canonical path of the static directory
    mux::Router mux;
    CassandraState cassandra;
};

// Builds the application: static directory, templates, second router. On
// failure returns nullptr and says why in `error`.
std::unique_ptr<App> make_app(Settings settings, Logs logs, std::string& error);

// Installs the request logger, the recovery layer and every route on `server`.
void install_routes(httplib::Server& server, App& app);

// The body of the static file `relative` below `root`, or nullopt when it
// is not a regular file inside `root` (after resolving links).
std::optional<std::string> read_static_file(const std::string& root, const std::string& relative);

}  // namespace strovia
