/*
 * Runs the whole application inside the test process and lets a test watch what it prints.
 * RunningApp connects two sinks to its captures, builds the application, installs the routes,
 * binds a free port and only then starts the server thread. Output can arrive on other threads
 * while the test blocks in wait_for, so the text is guarded by a mutex and each append wakes the
 * waiters.
 */
#include "app_fixture.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "main/dotenv.h"

namespace strovia::testing {

void Captured::append(std::string_view text) {
    {
        std::lock_guard lock(mutex_);
        text_.append(text);
    }
    changed_.notify_all();
}

std::string Captured::text() {
    std::lock_guard lock(mutex_);
    return text_;
}

bool Captured::wait_for(const std::function<bool(const std::string&)>& ready, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    // The condition runs with the mutex held, so it must use the string it is given. Calling
    // text() on the same object from inside it would deadlock.
    return changed_.wait_for(lock, bound, [&] { return ready(text_); });
}

// Matches don't overlap: "aa" occurs twice in "aaaa". The piece must not be empty, or the search
// would never move on.
size_t count_of(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
    return n;
}

// Port 0 lets the system pick a free port, which getsockname reads back before the socket is
// closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

Settings test_settings() {
    Settings s;
    s.static_dir = STROVIA_SOURCE_DIR "/static";
    s.view_dir = STROVIA_SOURCE_DIR "/view";
    s.httpcall_url = "https://127.0.0.1:" + std::to_string(closed_port()) + "/";
    s.mysql_port = closed_port();
    s.mongo_port = closed_port();
    s.cassandra_port = closed_port();
    s.postgres_host = "127.0.0.1";
    s.postgres_port = closed_port();
    return s;
}

RunningApp::RunningApp(Settings settings)
    : out_sink_([this](std::string_view t) { out.append(t); }), err_sink_([this](std::string_view t) { err.append(t); }) {
    std::string error;
    app_ = make_app(std::move(settings), Logs{out_sink_, err_sink_}, error);
    if (!app_) throw std::runtime_error("application does not start: " + error);
    install_routes(server_, *app_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot listen on loopback");
    if (app_->settings.self_url.find(":1323") != std::string::npos)
        app_->settings.self_url = "http://127.0.0.1:" + std::to_string(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

RunningApp::~RunningApp() {
    // A stop before the loop runs would be lost.
    for (int i = 0; i < 1000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    server_.stop();
    thread_.join();
}

httplib::Client RunningApp::client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(30));
    return c;
}

bool load_servers_env() { return load_dotenv(STROVIA_SERVERS_ENV); }

}  // namespace strovia::testing
