// Runs one of the suite's protocol test servers on loopback until SIGTERM
// or SIGINT: `strovia_test_server mongo|cql PORT_FILE`. The port it got is
// written to PORT_FILE once it listens.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "cql_test_server.h"
#include "mongo_test_server.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "mongo") != 0 && std::strcmp(argv[1], "cql") != 0)) {
        std::fprintf(stderr, "usage: %s mongo|cql PORT_FILE\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    strovia::testing::MongoTestServer mongo;
    strovia::testing::CqlTestServer cql;
    bool is_mongo = std::strcmp(argv[1], "mongo") == 0;
    bool ok = is_mongo ? mongo.start(0) : cql.start(0, "code2succeed", true);
    if (!ok) {
        std::fprintf(stderr, "cannot listen on loopback\n");
        return 1;
    }
    {
        std::string tmp = std::string(argv[2]) + ".tmp";
        std::ofstream(tmp) << (is_mongo ? mongo.port() : cql.port()) << "\n";
        std::rename(tmp.c_str(), argv[2]);
    }
    int sig = 0;
    sigwait(&stop, &sig);
    if (is_mongo) mongo.stop();
    else cql.stop();
    return 0;
}
