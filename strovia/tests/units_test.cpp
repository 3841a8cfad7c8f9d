/*
 * Checks the application's helpers by direct calls, without a running server: .env parsing,
 * escaping, Postgres login, static files, content types and templates. Tests that write files put
 * them under the temporary directory with the process id in the name, so that parallel runs don't
 * collide.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app_fixture.h"
#include "main/db_routes.h"
#include "main/dotenv.h"
#include "main/server.h"
#include "web/mux.h"

namespace strovia {
namespace {

// Comparing the whole map also catches extra entries: the line without `=` must add none, while
// EMPTY must be there with an empty value. A `#` inside quotes stays, and `\n` in double quotes
// becomes a real newline.
TEST(DotenvTest, ReadsAssignmentsCommentsAndQuotes) {
    auto vars = parse_dotenv(
        "# settings\n"
        "PLAIN=value\n"
        "  SPACED = padded  \n"
        "export EXPORTED=yes\n"
        "SINGLE='a # b'\n"
        "DOUBLE=\"line\\nnext \\\"q\\\"\"\n"
        "INLINE=kept # dropped\n"
        "EMPTY=\n"
        "not an assignment\n"
        "CRLF=x\r\n");
    const std::map<std::string, std::string> expected{{"PLAIN", "value"},  {"SPACED", "padded"},
                                                      {"EXPORTED", "yes"}, {"SINGLE", "a # b"},
                                                      {"DOUBLE", "line\nnext \"q\""}, {"INLINE", "kept"},
                                                      {"EMPTY", ""},        {"CRLF", "x"}};
    EXPECT_EQ(vars, expected);
}

TEST(DotenvTest, TheProcessEnvironmentWinsOverTheFile) {
    auto path = std::filesystem::temp_directory_path() / ("strovia-env-" + std::to_string(getpid()));
    std::ofstream(path) << "STROVIA_T_SET=file\nSTROVIA_T_NEW=file\n";
    // Puts both variables in a known state, whatever the test was started with.
    setenv("STROVIA_T_SET", "process", 1);
    unsetenv("STROVIA_T_NEW");
    ASSERT_TRUE(load_dotenv(path.string()));
    EXPECT_STREQ(getenv("STROVIA_T_SET"), "process");
    EXPECT_STREQ(getenv("STROVIA_T_NEW"), "file");
    std::filesystem::remove(path);
    // The file is gone now, which must be reported as false.
    EXPECT_FALSE(load_dotenv(path.string()));
}

TEST(EscapeTest, JsonAndLogEscapes) {
    EXPECT_EQ(json_escape("a\"b\\c\n\x01"), "a\\\"b\\\\c\\n\\u0001");
    // Valid UTF-8 passes through unescaped.
    EXPECT_EQ(json_escape("caf\xc3\xa9"), "caf\xc3\xa9");
    // A lone 0xff is not UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(json_escape("bad\xff"), "bad\xef\xbf\xbd");
    EXPECT_EQ(log_escape("a\nb\r\tc\\d\x1b"), "a\\nb\\r\\tc\\\\d\\x1b");
}

// One filled field is enough to rule out the fallback: "alice" with an empty password keeps the
// empty password.
TEST(PostgresLoginTest, FallbackOnlyWhenBothAreEmpty) {
    struct Case {
        const char* user;
        const char* pass;
        const char* want_user;
        const char* want_pass;
    } cases[] = {
        {"", "", "postgres", "fallback"},
        {"alice", "", "alice", ""},
        {"", "secret", "", "secret"},
        {"alice", "secret", "alice", "secret"},
    };
    for (const auto& c : cases) {
        Settings s;
        s.postgres_user = c.user;
        s.postgres_pass = c.pass;
        s.postgres_fallback_password = "fallback";
        auto login = postgres_login(s);
        EXPECT_EQ(login.user, c.want_user) << c.user << "/" << c.pass;
        EXPECT_EQ(login.password, c.want_pass) << c.user << "/" << c.pass;
    }
}

TEST(PostgresLoginTest, ValuesCannotAddConnectionOptions) {
    Settings s;
    s.postgres_user = "u";
    s.postgres_pass = "x' host=evil sslmode='require \\";
    // The quotes and the final backslash each get a backslash, so the host and sslmode text stays
    // inside the password value.
    EXPECT_EQ(postgres_conninfo(s, "movies"),
              "user='u' password='x\\' host=evil sslmode=\\'require \\\\' dbname='movies' sslmode=disable");
}

TEST(StaticFilesTest, ServesOnlyRegularFilesInsideTheFolder) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("strovia-static-" + std::to_string(getpid()));
    fs::create_directories(dir / "root" / "css");
    std::ofstream(dir / "root" / "css" / "a.css") << "body{}";
    std::ofstream(dir / "secret.txt") << "secret";
    // One link leaves the root and must be refused; the other stays inside and must be served.
    fs::create_symlink(dir / "secret.txt", dir / "root" / "out.txt");
    fs::create_symlink(dir / "root" / "css" / "a.css", dir / "root" / "in.css");
    // The temporary directory may itself be reached through a link, so the root is resolved first.
    std::string root = fs::canonical(dir / "root").string();

    EXPECT_EQ(read_static_file(root, "css/a.css"), "body{}");
    EXPECT_EQ(read_static_file(root, "in.css"), "body{}");
    // Covers climbing out directly and through a subfolder, the outward link, an absolute path, a
    // directory, an empty name and a missing file.
    for (const char* refused : {"../secret.txt", "css/../../secret.txt", "out.txt", "/etc/passwd", "css", "", "none.css"})
        EXPECT_FALSE(read_static_file(root, refused)) << refused;
    fs::remove_all(dir);
}

TEST(MuxTest, ContentTypeFollowsTheWrittenText) {
    // Leading blanks and letter case must not matter.
    EXPECT_EQ(mux::detect_content_type("  <!DOCTYPE html><html>"), "text/html; charset=utf-8");
    EXPECT_EQ(mux::detect_content_type("<HTML>"), "text/html; charset=utf-8");
    EXPECT_EQ(mux::detect_content_type("hello"), "text/plain; charset=utf-8");
    EXPECT_EQ(mux::detect_content_type(""), "text/plain; charset=utf-8");
}

TEST(TemplatesTest, EscapesHtmlAndNamesAMissingPage) {
    std::string error;
    auto registry = TemplateRegistry::load(STROVIA_SOURCE_DIR "/view", kPageNames, error);
    ASSERT_TRUE(registry) << error;
    httplib::Response res;
    PageData data;
    data.set("name", "About");
    data.set("msg", "<script>alert('x')</script>");
    // An empty result means the page was rendered.
    ASSERT_FALSE(registry->render(res, "about.html", data));
    // The text from `msg` may appear only in its escaped form.
    EXPECT_EQ(res.body.find("<script>"), std::string::npos);
    EXPECT_NE(res.body.find("&lt;script&gt;"), std::string::npos);
    EXPECT_NE(res.body.find("/static/css/main.css"), std::string::npos) << "the layout is what runs";

    // An unknown name gives an error value whose cause names the page.
    auto missing = registry->render(res, "nope.html", data);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 500);
    EXPECT_EQ(missing->cause, "Template not found -> nope.html");
}

TEST(TemplatesTest, AnUnparsableOrMissingPageStopsLoading) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("strovia-view-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The layout is well formed, so the failure below comes from the page with the unclosed
    // section.
    std::ofstream(dir / "base.html") << "<html>{{> content}}</html>";
    std::ofstream(dir / "a.html") << "{{#open}}never closed";
    std::string error;
    EXPECT_FALSE(TemplateRegistry::load(dir.string(), {"a.html"}, error));
    // The message must name the page that failed.
    EXPECT_NE(error.find("a.html"), std::string::npos) << error;
    EXPECT_FALSE(TemplateRegistry::load(dir.string(), {"missing.html"}, error));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace strovia
