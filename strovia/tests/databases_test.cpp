// The MySQL and PostgreSQL routes against the real servers that the
// servers script started.
#include <gtest/gtest.h>

#include <pqxx/pqxx>

#include "app_fixture.h"
#include "main/db_routes.h"

namespace strovia {
namespace {

using testing::count_of;
using testing::RunningApp;

// Takes the server addresses and logins from the environment and everything else from the test
// settings. servers.env must be loaded first, because settings_from_environment reads what it
// provides. The Postgres user and password are not copied, only the fallback password.
Settings server_settings() {
    if (!testing::load_servers_env()) throw std::runtime_error("no servers.env: the servers script did not run");
    Settings from_env = settings_from_environment();
    Settings s = testing::test_settings();
    s.mysql_host = from_env.mysql_host;
    s.mysql_port = from_env.mysql_port;
    s.mysql_user = from_env.mysql_user;
    s.mysql_password = from_env.mysql_password;
    s.postgres_host = from_env.postgres_host;
    s.postgres_port = from_env.postgres_port;
    s.postgres_fallback_password = from_env.postgres_fallback_password;
    return s;
}

TEST(MysqlRouteTest, PrintsEveryPetTenTimes) {
    Settings s = server_settings();
    RunningApp app(s);
    auto res = app.client().Get("/mysql");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<h1>Mysql</h1>"), std::string::npos);
    std::string out = app.out.text();
    // The uneven spacing and the blank before the newline are part of the route's output format,
    // so they are matched exactly.
    for (const char* row : {"Fluffy, Harold, cat,f,1993-02-04 \n", "Claws, Gwen, cat,m,1994-03-17 \n", "Buffy, Harold, dog,f,1989-05-13 \n"})
        EXPECT_EQ(count_of(out, row), 10u) << row << out;
    std::string err = app.err.text();
    EXPECT_EQ(count_of(err, " Connection is up\n"), 10u) << err;
    EXPECT_EQ(err.find(s.mysql_password), std::string::npos) << "the password is never logged";
}

TEST(MysqlRouteTest, AFailedOpenAnswers500AndTheServerServesOn) {
    Settings s = server_settings();
    s.mysql_password = "not-the-password";
    RunningApp app(s);
    auto res = app.client().Get("/mysql");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_NE(app.err.text().find("Error opening DB"), std::string::npos);
    // The rejected password must not leak into the log through the error text.
    EXPECT_EQ(app.err.text().find("not-the-password"), std::string::npos);
    // A second request shows that the failure ended only its own request.
    EXPECT_EQ(app.client().Get("/")->status, 200);
}

TEST(PostgresRouteTest, ReadsTheMoviesWithTheFallbackLogin) {
    RunningApp app(server_settings());
    auto res = app.client().Get("/postgres");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<h1>Postgres</h1>"), std::string::npos);
}

TEST(PostgresRouteTest, AWrongLoginAnswers500) {
    Settings s = server_settings();
    // A non-empty user keeps postgres_login from using the fallback. Both libraries then throw on
    // connecting, which the recovery layer turns into status 500.
    s.postgres_user = "postgres";
    s.postgres_pass = "wrong";
    RunningApp app(s);
    for (const char* path : {"/postgres", "/postpg"}) EXPECT_EQ(app.client().Get(path)->status, 500) << path;
    EXPECT_EQ(app.client().Get("/")->status, 200);
}

TEST(PostpgRouteTest, PrintsTheFirstStudentAndTheListAnd500WithoutRollnoOne) {
    Settings s = server_settings();
    RunningApp app(s);
    auto res = app.client().Get("/postpg");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The single student comes first, then the list, separated by spaces inside brackets.
    EXPECT_NE(app.out.text().find("Student<1 Ada>\n[Student<1 Ada> Student<2 Brin>]\n"), std::string::npos) << app.out.text();

    // Spells out the fallback login for a connection of the test's own.
    Settings login = s;
    login.postgres_user = "postgres";
    login.postgres_pass = s.postgres_fallback_password;
    // The route names no database, and libpq then defaults to the user's name, so this opens the
    // same one.
    pqxx::connection db(postgres_conninfo(login, "postgres"));
    // A nontransaction takes effect at once and needs no commit, so the route's own connection
    // sees the change.
    pqxx::nontransaction(db).exec("DELETE FROM student WHERE rollno = 1");
    auto without = app.client().Get("/postpg");
    // Puts the row back before any assertion, because a failed ASSERT_TRUE returns early and would
    // leave the table without it.
    pqxx::nontransaction(db).exec("INSERT INTO student VALUES (1, 'Ada')");
    ASSERT_TRUE(without);
    EXPECT_EQ(without->status, 500);
    EXPECT_NE(app.err.text().find("no student with Rollno 1"), std::string::npos);
}

}  // namespace
}  // namespace strovia
