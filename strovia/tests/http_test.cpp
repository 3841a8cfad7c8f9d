// The routes of the web server over real HTTP, against the application on
// a loopback port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <utility>

#include "app_fixture.h"

namespace strovia {
namespace {

using testing::closed_port;
using testing::count_of;
using testing::RunningApp;
using testing::test_settings;

// GoogleTest builds a new fixture object for each test, so every test here gets its own
// application, port and captured output. Text logged by one test can't satisfy another's wait or
// upset its line counts.
class HttpTest : public ::testing::Test {
protected:
    RunningApp app;
    // Members are built in declaration order, so this must stay below app: client() needs the port
    // that the application's constructor binds.
    httplib::Client client = app.client();
};

// The body is compared byte for byte, including its uneven indentation, because this route answers
// fixed text with the names filled in. The third case shows the escaping: %22 arrives as a quote
// and must leave as \", %5C arrives as a backslash and must leave as two.
TEST_F(HttpTest, GetFullNameAnswersTheFormatText) {
    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"?first_name=A&last_name=B",
         "{\n        \"first_name\": \"A\",\n        \"last_name\": \"B\",\n        \"msg\": \"Hello A B\"\n      }"},
        {"", "{\n        \"first_name\": \"\",\n        \"last_name\": \"\",\n        \"msg\": \"Hello  \"\n      }"},
        {"?first_name=Ann%22Lee&last_name=%5C",
         "{\n        \"first_name\": \"Ann\\\"Lee\",\n        \"last_name\": \"\\\\\",\n        \"msg\": \"Hello Ann\\\"Lee \\\\\"\n      }"},
    };
    for (const auto& c : cases) {
        auto res = client.Get(std::string("/api/get-full-name") + c.query);
        ASSERT_TRUE(res) << c.query;
        EXPECT_EQ(res->status, 200) << c.query;
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=UTF-8");
        EXPECT_EQ(res->body, c.body) << c.query;
        // With exceptions turned off, a malformed body parses to a discarded value, so the failure
        // is reported with its query instead of ending the test by a throw.
        EXPECT_FALSE(nlohmann::json::parse(res->body, nullptr, false).is_discarded()) << c.query;
    }
}

// JSON and form bodies with the same names must give the same answer, here indented by two spaces,
// unlike the GET route. Broken JSON and a name of the wrong type both answer 400, while an
// unsupported content type answers 415.
TEST_F(HttpTest, PostFullNameAnswersReindentedJson) {
    struct Case {
        const char* content_type;
        const char* body;
        int status;
        const char* answer;
    } cases[] = {
        {"application/json", R"({"first_name":"A","last_name":"B"})", 200,
         "{\n  \"first_name\": \"A\",\n  \"last_name\": \"B\",\n  \"msg\": \"Hello A B\"\n}"},
        {"application/x-www-form-urlencoded", "first_name=A&last_name=B", 200,
         "{\n  \"first_name\": \"A\",\n  \"last_name\": \"B\",\n  \"msg\": \"Hello A B\"\n}"},
        // An escaped name keeps the answer JSON.
        {"application/json", R"({"first_name":"A\"x","last_name":"B\nC"})", 200,
         "{\n  \"first_name\": \"A\\\"x\",\n  \"last_name\": \"B\\nC\",\n  \"msg\": \"Hello A\\\"x B\\nC\"\n}"},
        {"application/json", R"({"first_name":"A",)", 400, nullptr},
        {"application/json", R"({"first_name":5})", 400, nullptr},
        {"text/plain", "first_name=A", 415, nullptr},
    };
    for (const auto& c : cases) {
        auto res = client.Post("/api/post-full-name", c.body, c.content_type);
        ASSERT_TRUE(res) << c.body;
        EXPECT_EQ(res->status, c.status) << c.body;
        // A null answer marks a refused request. For those only a JSON object with a "message" key
        // is required, so the wording of the errors may change freely.
        if (c.answer) EXPECT_EQ(res->body, c.answer) << c.body;
        else EXPECT_TRUE(nlohmann::json::parse(res->body).contains("message")) << res->body;
    }
}

// Each page must show its own heading and also the stylesheet link. Finding both in one body shows
// that the page's template was placed inside the shared layout and not sent alone.
TEST_F(HttpTest, PagesRenderTheirTemplateInTheLayout) {
    struct Case {
        const char* path;
        const char* shows;
    } cases[] = {{"/", "<h1>HOME</h1>"}, {"/hello", "<h1>Hello</h1>"}, {"/json", "<h1>Json</h1>"},
                 {"/page", "<h1>Page</h1>"}, {"/cats", "<h1>Cats</h1>"}};
    for (const auto& c : cases) {
        auto res = client.Get(c.path);
        ASSERT_TRUE(res) << c.path;
        EXPECT_EQ(res->status, 200) << c.path;
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=UTF-8") << c.path;
        EXPECT_NE(res->body.find(c.shows), std::string::npos) << c.path << res->body;
        EXPECT_NE(res->body.find("/static/css/main.css"), std::string::npos) << c.path;
    }
    EXPECT_NE(client.Get("/page")->body.find("Page file title!!"), std::string::npos);
}

// These answers carry "utf-8" in lower case where the other pages carry "UTF-8", and the
// comparison is exact, so the two spellings must stay apart.
TEST_F(HttpTest, SecondRouterAnswersGetAndPutOnly) {
    for (const char* method : {"GET", "PUT"}) {
        auto res = std::string(method) == "GET" ? client.Get("/mux/") : client.Put("/mux/", "", "text/plain");
        ASSERT_TRUE(res) << method;
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_NE(res->body.find("<title>Home page</title>"), std::string::npos);
        EXPECT_NE(res->body.find("href=\"/about\""), std::string::npos);
    }
    // A method that this router does not take answers 404, not 405, although the path itself
    // exists.
    EXPECT_EQ(client.Post("/mux/", "x", "text/plain")->status, 404);
    EXPECT_EQ(client.Delete("/mux/")->status, 404);
}

TEST_F(HttpTest, StaticFilesAndNothingOutside) {
    auto css = client.Get("/static/css/main.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->status, 200);
    EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
    EXPECT_EQ(client.Get("/static/image/logo.svg")->get_header_value("Content-Type"), "image/svg+xml");
    // The four paths try a plain parent step, the same step percent-encoded, a double slash that
    // could be taken for an absolute path, and a name that does not exist. All must look alike to
    // the client: a plain 404.
    for (const char* path : {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt", "/static//etc/passwd", "/static/none"})
        EXPECT_EQ(client.Get(path)->status, 404) << path;
}

TEST_F(HttpTest, AboutShowsTheSelfCallsMessage) {
    auto res = client.Get("/about");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_NE(res->body.find("Hello Torvelan Varne"), std::string::npos) << res->body;
    // The output is waited for, not read at once, because a request's log line may be written
    // after the client already has its answer.
    EXPECT_TRUE(app.out.wait_for([](const std::string& t) { return t.find("first_name=Torvelan&last_name=Varne") != std::string::npos; }));
}

TEST(HttpFailureTest, AboutAnswers500WhenTheSelfCallFails) {
    Settings s = test_settings();
    // RunningApp replaces self_url only when it contains ":1323", so this closed port is kept and
    // the call is refused.
    s.self_url = "http://127.0.0.1:" + std::to_string(closed_port());
    RunningApp app(s);
    auto res = app.client().Get("/about");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The newline after the closing brace is part of the expected body.
    EXPECT_EQ(res->body, "{\"message\":\"Internal Server Error\"}\n");
}

TEST_F(HttpTest, RequestLoggerWritesOneJsonLinePerRequest) {
    client.Get("/hello");
    client.Get("/static/none?x=1");
    // Two newlines mean two complete records. Reading the text as soon as the second Get returns
    // could find one line or none.
    ASSERT_TRUE(app.out.wait_for([](const std::string& t) { return count_of(t, "\n") >= 2; }));
    std::istringstream lines(app.out.text());
    std::vector<nlohmann::json> records;
    // parse throws on a line that is not JSON, so anything else printed to standard output during
    // these two requests also fails the test.
    for (std::string line; std::getline(lines, line);) records.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(records.size(), 2u);
    // Each line is written once its answer is out, so the second request's line can come first.
    if (records[0]["uri"] != "/hello") std::swap(records[0], records[1]);
    for (const char* key : {"time", "id", "remote_ip", "host", "method", "uri", "user_agent", "status", "error", "latency",
                            "latency_human", "bytes_in", "bytes_out"})
        EXPECT_TRUE(records[0].contains(key)) << key;
    EXPECT_EQ(records[0]["uri"], "/hello");
    EXPECT_EQ(records[0]["status"], 200);
    EXPECT_EQ(records[0]["error"], "");
    EXPECT_EQ(records[0]["remote_ip"], "127.0.0.1");
    EXPECT_GT(records[0]["latency"].get<long long>(), 0);
    // The logged uri keeps its query string, and the 404 record must have a non-empty error where
    // the 200 record has an empty one.
    EXPECT_EQ(records[1]["uri"], "/static/none?x=1");
    EXPECT_EQ(records[1]["status"], 404);
    EXPECT_NE(records[1]["error"], "");
}

// The default test settings give Cassandra a closed port, which makes the route abort. The client
// must still get a complete 500 answer, and the error log must hold both the marker line and the
// stack.
TEST_F(HttpTest, RecoveryTurnsAnAbortIntoA500WithAStackAndServesOn) {
    auto res = client.Get("/cassandra");  // no CQL server: the session cannot open
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    ASSERT_TRUE(app.err.wait_for([](const std::string& t) { return t.find("[PANIC RECOVER] cassandra:") != std::string::npos; }));
    EXPECT_NE(app.err.text().find("maincassandra"), std::string::npos) << "the stack names the route: " << app.err.text();
    // This last request shows that the process and its server outlived the abort.
    EXPECT_EQ(client.Get("/")->status, 200);
}

// %0A decodes to a line break and %5C to a backslash. The log must show them as \n in two
// characters and as two backslashes, so one request stays on one line and the rest of the name
// can't pass for a record of its own.
TEST_F(HttpTest, CatsLogsTheQueryValuesEscaped) {
    ASSERT_EQ(client.Get("/cats?name=Tib%0A2024/01/01%20forged&type=tab%5Cby")->status, 200);
    ASSERT_TRUE(app.err.wait_for([](const std::string& t) { return t.find(",type=") != std::string::npos; }));
    std::string log = app.err.text();
    EXPECT_NE(log.find("\nname=Tib\\n2024/01/01 forged,type=tab\\\\by\n"), std::string::npos) << log;
}

// The first URL is valid but its port refuses the connection, so the call fails while getting the
// response. The second fails before anything is sent. The page is the same 200 for both, and only
// the error log tells them apart.
TEST(HttpCalloutTest, RendersThePageWhateverTheCallDoes) {
    struct Case {
        std::string url;
        const char* logged;
    } cases[] = {
        {"https://127.0.0.1:" + std::to_string(closed_port()) + "/", "Error : reading response. "},
        {"not a url", "Error : creating new request."},
    };
    for (const auto& c : cases) {
        Settings s = test_settings();
        s.httpcall_url = c.url;
        RunningApp app(s);
        auto res = app.client().Get("/httpcall");
        ASSERT_TRUE(res) << c.url;
        EXPECT_EQ(res->status, 200) << c.url;
        EXPECT_NE(res->body.find("<h1>Httpcall</h1>"), std::string::npos);
        EXPECT_TRUE(app.err.wait_for([&](const std::string& t) { return t.find(c.logged) != std::string::npos; })) << c.url;
    }
}

// A loopback HTTPS server whose certificate is signed by a CA of the test's own.
class HttpsPeer {
public:
    // The directory name carries the process id, so test processes running side by side don't
    // share keys. Two peers alive in one process would share it, so keep to one at a time.
    HttpsPeer() : dir_(std::filesystem::temp_directory_path() / ("strovia-tls-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(dir_);
        std::string d = dir_.string();
        std::string script =
            "cd '" + d + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=strovia-test-ca && "
            "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 && "
            "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext";
        if (std::system((script + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("openssl failed");
        server_ = std::make_unique<httplib::SSLServer>((d + "/srv.pem").c_str(), (d + "/srv.key").c_str());
        // The handler runs on the server's threads while the test reads the counter, hence the
        // atomic.
        server_->Get("/page", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content("outside page", "text/plain");
        });
        // Binding happens before the thread starts, so port is already set when the constructor
        // returns.
        port = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~HttpsPeer() {
        // Waits up to 5 seconds (1000 times 5 ms) for the loop to run, since a stop sent earlier
        // would have no effect and join would then hang.
        for (int i = 0; i < 1000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        server_->stop();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }
    std::string ca() const { return (dir_ / "ca.pem").string(); }
    int port = 0;
    std::atomic<int> hits{0};

private:
    std::filesystem::path dir_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
};

// With the CA file set, the handshake succeeds and the peer counts one hit. Without it the
// certificate can't be verified, so the call ends before the request is sent and the count stays
// put. The page answers 200 in both rounds.
TEST(HttpCalloutTest, CallsTheHttpsPageCheckingItsCertificate) {
    HttpsPeer peer;
    for (bool trusted : {true, false}) {
        Settings s = test_settings();
        s.httpcall_url = "https://127.0.0.1:" + std::to_string(peer.port) + "/page";
        if (trusted) s.httpcall_ca_file = peer.ca();
        // One peer serves both rounds, so its counter is compared by difference: 1 for the first
        // round, 0 for the second.
        int before = peer.hits;
        RunningApp app(s);
        auto res = app.client().Get("/httpcall");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        ASSERT_TRUE(app.out.wait_for([](const std::string& t) { return t.find("/httpcall") != std::string::npos; }));
        EXPECT_EQ(peer.hits - before, trusted ? 1 : 0) << "trusted " << trusted;
        // Both sides are booleans: the error text must be absent when the CA is trusted and
        // present when it is not.
        EXPECT_EQ(app.err.text().find("Error : reading response.") == std::string::npos, trusted) << app.err.text();
    }
}

}  // namespace
}  // namespace strovia
