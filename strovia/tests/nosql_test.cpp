// The MongoDB and Cassandra routes against the suite's wire test servers,
// the CQL client's errors, and the CQL test server checked with the
// packaged Python driver.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app_fixture.h"
#include "cql_test_server.h"
#include "main/cassandra_route.h"
#include "mongo_test_server.h"

namespace strovia {
namespace {

using testing::count_of;
using testing::CqlTestServer;
using testing::MongoTestServer;
using testing::RunningApp;

// The server must be started before the settings are filled in, because its port is known only
// then. Both requests go to one application, and the collection must hold one document after the
// first and two after the second, so each request inserts exactly once.
TEST(MongoRouteTest, InsertsThenFindsOnEveryRequest) {
    MongoTestServer mongo;
    ASSERT_TRUE(mongo.start());
    Settings s = testing::test_settings();
    s.mongo_port = mongo.port();
    RunningApp app(s);
    for (size_t request = 1; request <= 2; ++request) {
        auto res = app.client().Get("/mongodb");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200) << app.err.text();
        auto docs = mongo.documents("test.trainers");
        ASSERT_EQ(docs.size(), request);
        // The newest document is compared as text, so the spaces around the colons and the order
        // of the fields count.
        EXPECT_NE(docs.back().find("\"name\" : \"Bram\", \"age\" : 10, \"city\" : \"Fennick Hollow\""), std::string::npos) << docs.back();
    }
    EXPECT_EQ(count_of(app.err.text(), "inside testinstrument\n"), 2u);
}

// app is declared after cql and is therefore destroyed first, while the server it talks to is
// still there. It is a pointer because the application can be built only once start() knows the
// server's port.
struct CassandraRoute : ::testing::Test {
    CqlTestServer cql;
    std::unique_ptr<RunningApp> app;
    void start(bool with_table) {
        ASSERT_TRUE(cql.start(0, "code2succeed", with_table));
        Settings s = testing::test_settings();
        s.cassandra_port = cql.port();
        app = std::make_unique<RunningApp>(s);
    }
};

// Two inserts on sessions of two connections each make four connections, and each sends its own
// STARTUP, which is why four version strings are expected but only two consistencies, one per
// insert.
TEST_F(CassandraRoute, InsertsBothEmployeesAtQuorumOnSessionsOfTwoConnections) {
    start(true);
    auto res = app->client().Get("/cassandra");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    auto rows = cql.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].empid, "E-1");
    EXPECT_EQ(rows[0].first_name, "Ebrin");
    EXPECT_EQ(rows[0].last_name, "Tovak");
    EXPECT_EQ(rows[0].age, 20);
    EXPECT_EQ(rows[1].empid, "E-2");
    EXPECT_EQ(rows[1].age, 30);
    EXPECT_EQ(cql.consistencies(), (std::vector<uint16_t>{cql::kQuorum, cql::kQuorum}));
    EXPECT_EQ(cql.cql_versions(), std::vector<std::string>(4, "3.0.0"));
    EXPECT_EQ(cql.connections(), 4);
    EXPECT_NE(app->out.text().find(" **** Creating new emp ****\n {E-1 Ebrin Tovak 20}\n"), std::string::npos);
    EXPECT_NE(app->out.text().find(" **** Creating new emp ****\n {E-2 Vorel Quisk 30}\n"), std::string::npos);
}

// The test server refuses the insert when it is prepared. Two errors and two banners show that the
// second employee is still tried after the first has failed, and that neither failure reaches the
// page.
TEST_F(CassandraRoute, RendersThePageWhenTheTableIsMissing) {
    start(false);
    auto res = app->client().Get("/cassandra");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("<h1>Cassandra</h1>"), std::string::npos);
    EXPECT_TRUE(cql.rows().empty());
    EXPECT_EQ(count_of(app->out.text(), "code 0x2200: unconfigured table emps\n"), 2u) << app->out.text();
    EXPECT_EQ(count_of(app->out.text(), " **** Creating new emp ****\n"), 2u);
}

// The cases fail at different stages: the server rejects the keyspace, the connection is refused,
// and the name itself is invalid. The last uses a live port, so only the name can be the cause.
TEST(CqlClientTest, ErrorsSayWhatWentWrong) {
    CqlTestServer cql;
    ASSERT_TRUE(cql.start(0, "code2succeed", false));
    struct Case {
        std::string keyspace;
        int port;
        const char* open_error;
    } cases[] = {
        {"elsewhere", cql.port(), "keyspace elsewhere: code 0x2200: Keyspace 'elsewhere' does not exist"},
        {"code2succeed", testing::closed_port(), "no connections were made: cannot connect to 127.0.0.1:"},
        {"bad\"name", cql.port(), "invalid keyspace name"},
    };
    for (const auto& c : cases) {
        cql::ClusterConfig config;
        config.port = c.port;
        config.keyspace = c.keyspace;
        std::string error;
        EXPECT_FALSE(cql::Session::open(config, error)) << c.keyspace;
        EXPECT_NE(error.find(c.open_error), std::string::npos) << error;
    }
    cql::ClusterConfig config;
    config.port = cql.port();
    config.keyspace = "code2succeed";
    std::string error;
    // Opening works although the table is missing, because only the keyspace matters at this
    // point. The error that follows therefore belongs to the statement.
    auto session = cql::Session::open(config, error);
    ASSERT_TRUE(session) << error;
    EXPECT_FALSE(session->execute("DROP TABLE emps", {}, error));
    EXPECT_NE(error.find("code 0x2000: statement not supported"), std::string::npos) << error;
}

// The session outlives its server: one insert fails while the server is down, and the next must
// succeed on a new server without opening another session.
TEST(CqlClientTest, ReconnectsAConnectionTheServerDropped) {
    auto cql = std::make_unique<CqlTestServer>();
    ASSERT_TRUE(cql->start(0, "code2succeed", true));
    int port = cql->port();
    cql::ClusterConfig config;
    config.port = port;
    config.keyspace = "code2succeed";
    config.reconnect_interval = std::chrono::milliseconds(50);
    std::string error;
    auto session = cql::Session::open(config, error);
    ASSERT_TRUE(session) << error;
    const std::string insert = "INSERT INTO emps(empid, first_name, last_name, age) VALUES(?, ?, ?, ?)";
    cql->stop();
    EXPECT_FALSE(session->execute(insert, {std::string("E-9"), std::string("a"), std::string("b"), int64_t{1}}, error));
    cql = std::make_unique<CqlTestServer>();
    // The new server must take the old port, since that is the address the session was configured
    // with.
    ASSERT_TRUE(cql->start(port, "code2succeed", true));
    EXPECT_TRUE(session->execute(insert, {std::string("E-9"), std::string("a"), std::string("b"), int64_t{1}}, error)) << error;
    // The new server starts without rows, so exactly one row also shows that the failed insert was
    // not sent again later.
    EXPECT_EQ(cql->rows().size(), 1u);
}

// An independent driver checks the test server, whose frames are built with the project's own
// cql/frame.h. A mistake in that code could otherwise stay hidden if a client shared it.
TEST(CqlTestServerTest, ThePackagedPythonDriverTalksToIt) {
    CqlTestServer cql;
    ASSERT_TRUE(cql.start(0, "code2succeed", true));
    std::string command = "/usr/bin/python3 " CQL_DRIVER_CHECK " " + std::to_string(cql.port()) + " 2>&1";
    // The deleter closes the pipe if the test leaves early. Below, release() hands the pointer
    // over so that pclose runs once and its exit status can be checked.
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, pipe.get())) output.append(buf, n);
    int status = pclose(pipe.release());
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("rows: [('P-1', 'Ilsa', 'Marr', 41)]"), std::string::npos) << output;
    auto rows = cql.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].empid, "P-1");
    EXPECT_EQ(rows[0].age, 41);
}

}  // namespace
}  // namespace strovia
