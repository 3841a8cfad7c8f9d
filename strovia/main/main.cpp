// strovia: the sample web application.
#include <iostream>

#include "main/dotenv.h"
#include "main/server.h"

int main() {
    using namespace strovia;
    static Sink out([](std::string_view t) { std::cout << t << std::flush; });
    static Sink err([](std::string_view t) { std::cerr << t << std::flush; });
    Logs logs{out, err};
    // Runs before the settings are read from the environment, so values from the file can count. A
    // missing file is not fatal.
    if (!load_dotenv(".env")) logs.log("Error loading .env file");

    std::string error;
    auto app = make_app(settings_from_environment(), logs, error);
    if (!app) {
        logs.log("start-up failed: " + error);
        return 1;
    }
    // Declared after app, so it is destroyed first: its handlers hold references into app.
    httplib::Server server;
    install_routes(server, *app);
    const Settings& s = app->settings;
    if (!server.bind_to_port(s.listen_host, s.listen_port)) {
        logs.log("{\"level\":\"FATAL\",\"message\":\"listen tcp " + s.listen_host + ":" + std::to_string(s.listen_port) +
                 ": cannot bind\"}");
        return 1;
    }
    // Logged between binding and listening, because listen_after_bind blocks until the server
    // stops.
    logs.log("http server started on " + s.listen_host + ":" + std::to_string(s.listen_port));
    server.listen_after_bind();
    return 0;
}
