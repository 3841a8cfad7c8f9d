/*
 * Opens one MySQL connection and, over it, pings the server and prints the whole pet table ten
 * times. mainAdmin owns the handle that callExample returns and lends its raw pointer to
 * pingAndQueryDB for each round. A failure in either helper fills the same error string, which
 * goes to the log and into the internal-error result; the page is rendered only after all ten
 * rounds succeed.
 */
#include <mysql.h>

#include <memory>

#include "main/db_routes.h"

namespace strovia {
namespace {

using MysqlHandle = std::unique_ptr<MYSQL, decltype(&mysql_close)>;
using MysqlResult = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

struct Pet {
    std::string name, owner, species, sex, birth;
};

std::optional<MysqlHandle> callExample(Context& c, std::string& error) {
    MysqlHandle db(mysql_init(nullptr), &mysql_close);
    unsigned int timeout = 5;
    mysql_options(db.get(), MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    const Settings& s = c.settings;
    if (!mysql_real_connect(db.get(), s.mysql_host.c_str(), s.mysql_user.c_str(), s.mysql_password.c_str(), "testdb",
                            static_cast<unsigned>(s.mysql_port), nullptr, 0)) {
        // mysql_error points into memory of the handle, so the text is copied before the handle
        // closes on return.
        error = mysql_error(db.get());
        return std::nullopt;
    }
    return db;
}

// One ping and one read of every pet; false (with the reason) when the
// query or a row fails.
bool pingAndQueryDB(Context& c, MYSQL* db, std::string& error) {
    // A failed ping is only logged; the query below decides whether the round fails.
    c.logs.log(mysql_ping(db) == 0 ? " Connection is up" : " connection is down");
    if (mysql_query(db, "SELECT * FROM pet") != 0) {
        error = mysql_error(db);
        return false;
    }
    MysqlResult rows(mysql_store_result(db), &mysql_free_result);
    if (!rows) {
        error = mysql_error(db);
        return false;
    }
    if (mysql_num_fields(rows.get()) != 5) {
        error = "pet rows do not have five columns";
        return false;
    }
    while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
        for (int i = 0; i < 5; ++i) {
            // An SQL NULL arrives as a null pointer, from which no std::string may be built.
            if (!row[i]) {
                error = "NULL in a pet column";
                return false;
            }
        }
        Pet p{row[0], row[1], row[2], row[3], row[4]};
        c.logs.print(p.name + ", " + p.owner + ", " + p.species + "," + p.sex + "," + p.birth + " \n");
    }
    // A null row ends the loop without saying why, so the error number tells a failure from the
    // end of the data.
    if (mysql_errno(db) != 0) {
        error = mysql_error(db);
        return false;
    }
    return true;
}

}  // namespace

Result mainAdmin(Context& c) {
    std::string error;
    auto db = callExample(c, error);
    if (!db) {
        c.logs.log("Error opening DB");
        c.logs.log(error);
        return internal_error("mysql: " + error);
    }
    for (int i = 0; i < 10; ++i) {
        if (!pingAndQueryDB(c, db->get(), error)) {
            c.logs.log(error);
            return internal_error("mysql: " + error);
        }
    }
    return c.render("mysql.html", title_data());
}

}  // namespace strovia
