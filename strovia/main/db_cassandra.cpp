#include "main/cassandra_route.h"
#include "web/recovery.h"

namespace strovia {
namespace {

struct Emp {
    std::string id, firstName, lastName;
    int age;
    std::string record() const { return "{" + id + " " + firstName + " " + lastName + " " + std::to_string(age) + "}"; }
};

void createEmp(Context& c, CassandraState& state, const Emp& e) {
    c.logs.print(" **** Creating new emp ****\n " + e.record() + "\n");
    std::lock_guard hold(state.lock);
    std::string error;
    state.Session = cql::Session::open(cassandra_cluster(c.settings), error);
    if (!state.Session) abort_handler("cassandra: " + error);
    if (!state.Session->execute("INSERT INTO emps(empid, first_name, last_name, age) VALUES(?, ?, ?, ?)",
                                {e.id, e.firstName, e.lastName, int64_t{e.age}}, error))
        c.logs.print(error + "\n");
    state.Session.reset();
}

}  // namespace

cql::ClusterConfig cassandra_cluster(const Settings& s) {
    cql::ClusterConfig config;
    config.host = s.cassandra_host;
    config.port = s.cassandra_port;
    config.keyspace = "code2succeed";
    return config;
}

Result maincassandra(Context& c, CassandraState& state) {
    createEmp(c, state, Emp{"E-1", "Ebrin", "Tovak", 20});
    createEmp(c, state, Emp{"E-2", "Vorel", "Quisk", 30});
    return c.render("cassandra.html", title_data());
}

}  // namespace strovia
