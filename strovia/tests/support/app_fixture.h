// The application on a loopback port inside the test process, with its
// standard output and standard logger captured.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "main/server.h"

namespace strovia::testing {

class Captured {
public:
    void append(std::string_view text);
    std::string text();
    // Waits, at most `bound`, until `ready` holds for the captured text.
    bool wait_for(const std::function<bool(const std::string&)>& ready,
                  std::chrono::milliseconds bound = std::chrono::seconds(10));

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

size_t count_of(const std::string& text, const std::string& piece);

// Settings that point at the source tree's static files and templates and
// at closed loopback ports for every outside server.
Settings test_settings();

class RunningApp {
public:
    explicit RunningApp(Settings settings = test_settings());
    ~RunningApp();
    int port() const { return port_; }
    httplib::Client client() const;
    Captured out, err;

private:
    Sink out_sink_, err_sink_;
    std::unique_ptr<App> app_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// A loopback port that nothing listens on.
int closed_port();

// Loads the database servers' settings that the suite's servers script
// wrote into the environment; false when there are none.
bool load_servers_env();

}  // namespace strovia::testing
