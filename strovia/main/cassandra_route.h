// The Cassandra route: two employee inserts, each on a session of its own.
#pragma once

#include <memory>
#include <mutex>

#include "cql/client.h"
#include "web/web.h"

namespace strovia {

// The process-wide session of the most recent insert. The lock is held
// from opening the session to the end of its insert, so no two requests
// share one; the session is closed when its insert is done.
struct CassandraState {
    std::mutex lock;
    std::unique_ptr<cql::Session> Session;
};

cql::ClusterConfig cassandra_cluster(const Settings& s);

Result maincassandra(Context& c, CassandraState& state);

}  // namespace strovia
