// The MySQL, MongoDB and PostgreSQL routes: each runs its fixed exchange
// with its database server, then renders its page.
#pragma once

#include <string>

#include "web/web.h"

namespace strovia {

Result mainAdmin(Context& c);  // MySQL
Result mainmongo(Context& c);  // MongoDB
Result GetMovies(Context& c);  // PostgreSQL, plain SQL
Result Postpg(Context& c);     // PostgreSQL, object-relational

struct PostgresLogin {
    std::string user;
    std::string password;
};

// POSTGRES_USER and POSTGRES_PASS; when both are empty, the user "postgres"
// with the fallback password.
PostgresLogin postgres_login(const Settings& s);

// A libpq connection text; every value is quoted, so no value can add
// options of its own.
std::string postgres_conninfo(const Settings& s, const std::string& dbname);

}  // namespace strovia
