// Settings of the sample application, read once at start-up from the
// process environment (which the .env file has filled before).
#pragma once

#include <string>

namespace strovia {

struct Settings {
    std::string listen_host = "0.0.0.0";
    int listen_port = 1323;
    std::string self_url = "http://localhost:1323";
    std::string static_dir = "static";
    std::string view_dir = "view";
    std::string httpcall_url = "https://example.com/";
    std::string httpcall_ca_file;  // empty: the system's trusted authorities

    std::string mysql_host = "127.0.0.1";
    int mysql_port = 3306;
    std::string mysql_user = "root";
    std::string mysql_password;

    std::string mongo_host = "127.0.0.1";
    int mongo_port = 27017;

    std::string cassandra_host = "127.0.0.1";
    int cassandra_port = 9042;

    std::string postgres_user;  // POSTGRES_USER
    std::string postgres_pass;  // POSTGRES_PASS
    std::string postgres_fallback_password;
    std::string postgres_host;  // empty: the driver's default
    int postgres_port = 0;      // 0: the driver's default
};

// Reads the settings from the environment; unset or unparsable values keep
// their defaults.
Settings settings_from_environment();

}  // namespace strovia
