/*
 * Answers enough of the CQL protocol for a client to connect, insert into one table and read it
 * back. For each connection serve() reads a frame, answer() picks a handler by opcode, and the
 * handler returns the reply's body and sets its opcode through a reference. Rows, consistencies
 * and version strings are shared by all connections under one mutex. The keyspace and the table
 * flag are set before listening starts and are read without a lock.
 */
#include "cql_test_server.h"

#include <algorithm>
#include <cctype>

#include "cql/frame.h"

namespace strovia::testing {
namespace {

using namespace strovia::cql;

constexpr int32_t kProtocolError = 0x000A, kInvalid = 0x2200, kSyntaxError = 0x2000;

std::string error_body(int32_t code, const std::string& message) { return Writer().i32(code).string(message).take(); }

// Lets statements be compared as plain text: " SELECT * FROM emps ;\n" becomes "select * from
// emps". Names in quotes are lowered too, and blank input gives an empty string.
std::string lower_trimmed(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    while (!s.empty() && (std::isspace(static_cast<unsigned char>(s.back())) || s.back() == ';')) s.pop_back();
    size_t start = s.find_first_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : s.substr(start);
}

struct Column {
    const char* name;
    uint16_t type;
};
// This order is announced both for the SELECT and for the prepared insert, so the values built in
// query() and read in execute() must follow it.
const Column kEmpColumns[] = {{"empid", kVarchar}, {"first_name", kVarchar}, {"last_name", kVarchar}, {"age", kInt}};

// A Rows result: metadata naming one table, then the rows' values.
std::string rows_result(const std::string& ks, const std::string& table, const std::vector<Column>& columns,
                        const std::vector<std::vector<std::optional<std::string>>>& rows) {
    Writer w;
    // The flag 0x0001 says that keyspace and table are given once for all columns, so the loop
    // below writes just a name and a type for each.
    w.i32(kRows).i32(0x0001).i32(static_cast<int32_t>(columns.size())).string(ks).string(table);
    for (const auto& c : columns) {
        w.string(c.name).u16(c.type);
        // A set type must be followed by the type of its elements. The sets used here hold text.
        if (c.type == kSet) w.u16(kVarchar);
    }
    w.i32(static_cast<int32_t>(rows.size()));
    for (const auto& row : rows)
        for (const auto& v : row) w.bytes(v ? std::optional<std::string_view>(*v) : std::nullopt);
    return w.take();
}

std::string system_local(const std::string& keyspace) {
    // The lengths are given explicitly because the bytes may include zeros. Without the 4, this
    // string would end at its first zero and hold a single byte.
    const std::string loopback("\x7f\x00\x00\x01", 4);
    const std::string host_id("\x11\x11\x11\x11\x22\x22\x43\x33\x84\x44\x55\x55\x55\x55\x55\x55", 16);
    const std::string schema_id("\x66\x66\x66\x66\x77\x77\x48\x88\x89\x99\xaa\xaa\xaa\xaa\xaa\xaa", 16);
    // A set value is its element count followed by each element with its own length, here a single
    // token.
    std::string tokens = Writer().i32(1).bytes(std::string_view("0")).take();
    std::vector<Column> cols{{"key", kVarchar},          {"broadcast_address", kInet}, {"cluster_name", kVarchar},
                             {"cql_version", kVarchar},  {"data_center", kVarchar},    {"host_id", kUuid},
                             {"listen_address", kInet},  {"partitioner", kVarchar},    {"rack", kVarchar},
                             {"release_version", kVarchar}, {"rpc_address", kInet},    {"schema_version", kUuid},
                             {"tokens", kSet}};
    (void)keyspace;
    // The 13 values must stay in the order of the 13 columns above, since a row carries no names
    // of its own.
    return rows_result("system", "local", cols,
                       {{std::string("local"), loopback, std::string("strovia test"), std::string("3.4.4"),
                         std::string("dc1"), host_id, loopback, std::string("org.apache.cassandra.dht.Murmur3Partitioner"),
                         std::string("rack1"), std::string("3.11.0"), loopback, schema_id, tokens}});
}

std::string system_peers() {
    std::vector<Column> cols{{"peer", kInet}, {"data_center", kVarchar}, {"host_id", kUuid}, {"rack", kVarchar},
                             {"release_version", kVarchar}, {"rpc_address", kInet}, {"schema_version", kUuid},
                             {"tokens", kSet}};
    // No rows means no other nodes, so a driver sees a cluster of one and opens no connections
    // elsewhere.
    return rows_result("system", "peers", cols, {});
}

}  // namespace

// Pass the keyspace in lower case: statements are lowered before they are compared with it.
bool CqlTestServer::start(int port, std::string keyspace, bool with_table) {
    keyspace_ = std::move(keyspace);
    with_table_ = with_table;
    return tcp_.start(port, [this](int fd) { serve(fd); });
}

std::vector<CqlRow> CqlTestServer::rows() {
    std::lock_guard lock(mutex_);
    return rows_;
}
std::vector<uint16_t> CqlTestServer::consistencies() {
    std::lock_guard lock(mutex_);
    return consistencies_;
}
std::vector<std::string> CqlTestServer::cql_versions() {
    std::lock_guard lock(mutex_);
    return cql_versions_;
}

std::string CqlTestServer::query(const std::string& text, uint8_t& op) {
    // The caller has already set op to kResult, so branches that succeed leave it alone. Those
    // that fail assign kError and return the error body in one comma expression.
    std::string q = lower_trimmed(text);
    if (q.rfind("use ", 0) == 0) {
        std::string ks = q.substr(4);
        // Clients may quote the name, so USE "code2succeed" is reduced to code2succeed before the
        // comparison.
        ks.erase(std::remove(ks.begin(), ks.end(), '"'), ks.end());
        if (ks != keyspace_) return op = kError, error_body(kInvalid, "Keyspace '" + ks + "' does not exist");
        return Writer().i32(kSetKeyspace).string(ks).take();
    }
    if (q.rfind("select", 0) == 0 && q.find("from system.local") != std::string::npos) return system_local(keyspace_);
    // This test must come before the one for system.peers, whose text is a prefix of it. The error
    // tells a driver that the newer table does not exist, so it can turn to the older one.
    if (q.rfind("select", 0) == 0 && q.find("from system.peers_v2") != std::string::npos)
        return op = kError, error_body(kInvalid, "unconfigured table peers_v2");
    if (q.rfind("select", 0) == 0 && q.find("from system.peers") != std::string::npos) return system_peers();
    if (q == "select * from emps" || q == "select * from " + keyspace_ + ".emps") {
        if (!with_table_) return op = kError, error_body(kInvalid, "unconfigured table emps");
        std::vector<std::vector<std::optional<std::string>>> values;
        // rows() locks the mutex itself and returns a copy, so this function must not hold the
        // lock here.
        for (const auto& r : rows())
            values.push_back({r.empid, r.first_name, r.last_name, Writer().i32(r.age).take()});
        return rows_result(keyspace_, "emps", {std::begin(kEmpColumns), std::end(kEmpColumns)}, values);
    }
    return op = kError, error_body(kSyntaxError, "statement not supported by the test server: " + text);
}

std::string CqlTestServer::prepare(const std::string& text, uint8_t& op) {
    std::string q = lower_trimmed(text);
    // All white space goes, so the layout of the statement does not matter: "INSERT INTO
    // emps(empid, first_name" becomes "insertintoemps(empid,first_name".
    q.erase(std::remove_if(q.begin(), q.end(), [](unsigned char c) { return std::isspace(c); }), q.end());
    if (q.rfind("insertintoemps(", 0) != 0 && q.rfind("insertinto" + keyspace_ + ".emps(", 0) != 0)
        return op = kError, error_body(kSyntaxError, "statement not supported by the test server: " + text);
    if (q.find("(empid,first_name,last_name,age)values(?,?,?,?)") == std::string::npos)
        return op = kError, error_body(kInvalid, "the test server inserts all four columns of emps");
    // The missing table is reported last, so an unsupported statement gets the syntax error even
    // when there is no table.
    if (!with_table_) return op = kError, error_body(kInvalid, "unconfigured table emps");
    Writer w;
    // After the fixed id come the flag for a single table, four bound columns, and one partition
    // key column at index 0, which is empid.
    w.i32(kPrepared).short_bytes("emps-insert").i32(0x0001).i32(4).i32(1).u16(0).string(keyspace_).string("emps");
    for (const auto& c : kEmpColumns) w.string(c.name).u16(c.type);
    // The second metadata block describes the result. An insert returns no rows, so it has the
    // no-metadata flag and zero columns.
    w.i32(0x0004).i32(0);
    return w.take();
}

std::string CqlTestServer::execute(const std::string& body, uint8_t& op) {
    Reader r(body);
    std::string id = r.short_bytes();
    uint16_t consistency = r.u16();
    uint8_t flags = r.u8();
    // This error carries the unknown id after the usual code and message, so a client can tell
    // which statement to prepare again.
    if (id != "emps-insert") return op = kError, Writer().i32(0x2500).string("unknown prepared statement").short_bytes(id).take();
    std::vector<std::optional<std::string>> values;
    if (flags & 0x01)
        for (uint16_t n = r.u16(); n > 0 && r.ok(); --n) values.push_back(r.bytes());
    // The order of the checks matters: the count comes before the indexing, and the null tests
    // come before the length of the age, which must be exactly 4 bytes.
    if (!r.ok() || values.size() != 4 || !values[0] || !values[1] || !values[2] || !values[3] || values[3]->size() != 4)
        return op = kError, error_body(kInvalid, "expected four values: three texts and an int");
    Reader age(*values[3]);
    // Both lists grow under one lock, so entry i of each belongs to the same insert. Refused
    // requests add to neither.
    std::lock_guard lock(mutex_);
    rows_.push_back(CqlRow{*values[0], *values[1], *values[2], age.i32()});
    consistencies_.push_back(consistency);
    return Writer().i32(kVoid).take();
}

std::string CqlTestServer::answer(uint8_t opcode, const std::string& body, uint8_t& op) {
    op = kResult;
    switch (opcode) {
        case kOptions:
            op = kSupported;
            return Writer().string_multimap({{"CQL_VERSION", {"3.4.4"}}, {"COMPRESSION", {}}}).take();
        case kStartup: {
            Reader r(body);
            auto options = r.string_map();
            std::lock_guard lock(mutex_);
            // A missing option reads as an empty string and is recorded before the refusal, so the
            // list has one entry for every STARTUP, even a rejected one.
            cql_versions_.push_back(options["CQL_VERSION"]);
            if (options["CQL_VERSION"].empty()) return op = kError, error_body(kProtocolError, "CQL_VERSION is missing");
            op = kReady;
            return {};
        }
        case kRegister:
            op = kReady;
            return {};
        case kQuery: {
            Reader r(body);
            return query(r.long_string(), op);
        }
        case kPrepare: {
            Reader r(body);
            return prepare(r.long_string(), op);
        }
        case kExecute:
            return execute(body, op);
        default:
            op = kError;
            return error_body(kProtocolError, "opcode not supported by the test server");
    }
}

// Handles one connection until it closes, answering its requests one at a time in order of
// arrival. The stream number is copied into the reply because clients use it to match answers to
// requests.
void CqlTestServer::serve(int fd) {
    ++connections_;
    for (;;) {
        unsigned char header[kHeaderSize];
        if (!read_exact(fd, header, kHeaderSize)) return;
        Header h = parse_header(header);
        // The length comes from the peer, so it is checked before a buffer of that size is
        // allocated.
        if (h.length > kMaxBody) return;
        std::string body(h.length, '\0');
        if (!read_exact(fd, body.data(), body.size())) return;
        Frame reply;
        reply.stream = h.stream;
        reply.version = kVersion | kResponseBit;
        // The body has been read by now even for a wrong version, so the next read starts at a
        // header and the client can try again with version 4 on the same connection.
        if (h.version != kVersion) {
            reply.opcode = kError;
            reply.body = error_body(kProtocolError, "Invalid or unsupported protocol version (" + std::to_string(h.version) +
                                                        "); supported versions are (4/v4)");
        } else {
            reply.body = answer(h.opcode, body, reply.opcode);
        }
        if (!write_all(fd, encode_frame(reply))) return;
    }
}

}  // namespace strovia::testing
