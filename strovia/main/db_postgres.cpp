/*
 * Reads the movies table through libpqxx and the student table through SOCI, each over a
 * connection opened for that one request. Both routes build their connection text from the same
 * login and quoting helpers, so a change there affects both. Library errors aren't caught here:
 * they leave the handlers as exceptions, as does abort_handler.
 */
#include <pqxx/pqxx>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include "main/db_routes.h"
#include "web/recovery.h"

namespace strovia {

struct Student {
    long long Rollno = 0;
    std::string Name;
    std::string String() const { return "Student<" + std::to_string(Rollno) + " " + Name + ">"; }
};

}  // namespace strovia

namespace soci {
// Must be visible before rowset<Student> or into(one) is instantiated, since SOCI maps Student
// through it. PostgreSQL folds unquoted names to lower case, hence "rollno" here.
template <>
struct type_conversion<strovia::Student> {
    using base_type = values;
    static void from_base(const values& v, indicator, strovia::Student& s) {
        s.Rollno = v.get<long long>("rollno");
        s.Name = v.get<std::string>("name");
    }
    static void to_base(const strovia::Student& s, values& v, indicator& ind) {
        v.set("rollno", s.Rollno);
        v.set("name", s.Name);
        ind = i_ok;
    }
};
}  // namespace soci

namespace strovia {
namespace {

// Quotes and backslashes get a backslash in front, so it's becomes 'it\'s'; an empty value becomes
// '' and still counts as a value.
std::string conninfo_value(const std::string& value) {
    std::string out = "'";
    for (char ch : value) {
        if (ch == '\'' || ch == '\\') out += '\\';
        out += ch;
    }
    return out + "'";
}

// Connection options without a database: the server's default (the user's).
std::string login_conninfo(const Settings& s) {
    PostgresLogin login = postgres_login(s);
    std::string text = "user=" + conninfo_value(login.user) + " password=" + conninfo_value(login.password);
    // An empty host or a zero port is left out, which lets libpq apply its own default.
    if (!s.postgres_host.empty()) text += " host=" + conninfo_value(s.postgres_host);
    if (s.postgres_port != 0) text += " port=" + std::to_string(s.postgres_port);
    return text;
}

}  // namespace

PostgresLogin postgres_login(const Settings& s) {
    // The fallback needs both fields empty: a user without a password is passed on as it stands.
    if (s.postgres_user.empty() && s.postgres_pass.empty()) return {"postgres", s.postgres_fallback_password};
    return {s.postgres_user, s.postgres_pass};
}

std::string postgres_conninfo(const Settings& s, const std::string& dbname) {
    return login_conninfo(s) + " dbname=" + conninfo_value(dbname) + " sslmode=disable";
}

Result GetMovies(Context& c) {
    struct Movie {
        std::string MovieID, MovieName;
    };
    pqxx::connection db(postgres_conninfo(c.settings, "movies"));
    pqxx::nontransaction tx(db);
    std::vector<Movie> movies;
    for (const auto& row : tx.exec("SELECT * FROM movies")) {
        if (row.size() != 3) abort_handler("movies rows do not have three columns");
        // Converted for the check alone: a first column that is no integer throws.
        [[maybe_unused]] int id = row[0].as<int>();
        movies.push_back(Movie{row[1].as<std::string>(), row[2].as<std::string>()});
    }
    return c.render("postgres.html", title_data());
}

Result Postpg(Context& c) {
    soci::session db(soci::postgresql, login_conninfo(c.settings));
    std::vector<Student> students;
    soci::rowset<Student> all = db.prepare << "SELECT * FROM student";
    // Copies the rows out first, because the rowset reads from the statement as it is iterated.
    for (const auto& s : all) students.push_back(s);
    Student one;
    long long wanted = 1;
    db << "SELECT * FROM student WHERE Rollno = :r", soci::use(wanted), soci::into(one);
    // Without a matching row, one would keep its defaults and print as Rollno 0.
    if (!db.got_data()) abort_handler("postpg: no student with Rollno 1");
    std::string list = "[";
    for (size_t i = 0; i < students.size(); ++i) list += (i ? " " : "") + students[i].String();
    c.logs.print(one.String() + "\n" + list + "]\n");
    return c.render("postpg.html", title_data());
}

}  // namespace strovia
