/*
 * Answers MongoDB wire messages from an in-memory store. `serve` handles one connection: it reads
 * a 16-byte header and a body, unpacks either kind of request into a database name and a BSON
 * command, and wraps what `command` returns in the matching reply format. `command` chooses its
 * answer by the key of the first element; insert and find work on `collections_`, which maps
 * "db.collection" to raw BSON strings. Connections run on threads of their own, so that map is
 * used only under `mutex_`.
 */
#include "mongo_test_server.h"

#include <bson/bson.h>

#include <cstring>

namespace strovia::testing {
namespace {

// Requests arrive as `kOpQuery` or `kOpMsg`; `kOpReply` is only sent, as the answer to `kOpQuery`.
constexpr int32_t kOpReply = 1, kOpQuery = 2004, kOpMsg = 2013;

// Owns one bson_t. Copying is deleted because a bson_t can hold a heap pointer, which two
// destructors would then free twice.
struct Doc {
    bson_t b = BSON_INITIALIZER;
    Doc() = default;
    Doc(const Doc&) = delete;
    ~Doc() { bson_destroy(&b); }
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(bson_get_data(&b)), b.len); }
};

// Makes `out` point into `bytes` without copying, so the string must outlive it and stay
// unchanged. False when the BSON length prefix disagrees with the string's size.
bool view(const std::string& bytes, bson_t& out) {
    return bson_init_static(&out, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// memcpy allows any alignment; the caller guarantees four readable bytes.
int32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<int32_t>(v);
}

std::string put32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Numbers compare as doubles, so an int32 5 equals a double 5.0. Two values that are neither both
// numbers nor both strings count as different, even two equal booleans.
bool equal_values(const bson_iter_t& a, const bson_iter_t& b) {
    if (BSON_ITER_HOLDS_NUMBER(&a) && BSON_ITER_HOLDS_NUMBER(&b)) return bson_iter_as_double(&a) == bson_iter_as_double(&b);
    if (BSON_ITER_HOLDS_UTF8(&a) && BSON_ITER_HOLDS_UTF8(&b))
        return std::strcmp(bson_iter_utf8(&a, nullptr), bson_iter_utf8(&b, nullptr)) == 0;
    return false;
}

// Every filter key must be present at the top level of the document with an equal value; a null or
// empty filter matches everything. An operator such as {"$gt": 3} is a document value, so it
// matches nothing.
bool matches(const bson_t& doc, const bson_t* filter) {
    if (!filter) return true;
    bson_iter_t f;
    bson_iter_init(&f, filter);
    while (bson_iter_next(&f)) {
        bson_iter_t d;
        if (!bson_iter_init_find(&d, &doc, bson_iter_key(&f)) || !equal_values(d, f)) return false;
    }
    return true;
}

// All failures carry the same code, so only `errmsg` tells them apart.
std::string error_reply(const char* message) {
    Doc r;
    BSON_APPEND_DOUBLE(&r.b, "ok", 0);
    BSON_APPEND_UTF8(&r.b, "errmsg", message);
    BSON_APPEND_INT32(&r.b, "code", 59);
    return r.bytes();
}

std::string hello_reply() {
    Doc r;
    BSON_APPEND_BOOL(&r.b, "helloOk", true);
    BSON_APPEND_BOOL(&r.b, "ismaster", true);
    BSON_APPEND_BOOL(&r.b, "isWritablePrimary", true);
    BSON_APPEND_INT32(&r.b, "maxBsonObjectSize", 16 * 1024 * 1024);
    BSON_APPEND_INT32(&r.b, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(&r.b, "maxWriteBatchSize", 100000);
    // BSON dates count milliseconds, while time() gives seconds.
    BSON_APPEND_DATE_TIME(&r.b, "localTime", static_cast<int64_t>(time(nullptr)) * 1000);
    // A driver compares this range with its own and refuses a server when the two don't overlap.
    BSON_APPEND_INT32(&r.b, "minWireVersion", 0);
    BSON_APPEND_INT32(&r.b, "maxWireVersion", 13);
    BSON_APPEND_DOUBLE(&r.b, "ok", 1);
    return r.bytes();
}

std::string ok_reply() {
    Doc r;
    BSON_APPEND_DOUBLE(&r.b, "ok", 1);
    return r.bytes();
}

}  // namespace

// The lambda keeps `this`, so the threads must end before the object does. `tcp_` is the last
// member and so is destroyed first; its destructor joins them while `mutex_` and `collections_`
// still exist.
bool MongoTestServer::start(int port) {
    return tcp_.start(port, [this](int fd) { serve(fd); });
}

std::vector<std::string> MongoTestServer::documents(const std::string& ns) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    // An unknown namespace gets an empty entry here and yields an empty list.
    for (const auto& bytes : collections_[ns]) {
        bson_t d;
        view(bytes, d);
        char* json = bson_as_relaxed_extended_json(&d, nullptr);
        out.emplace_back(json);
        bson_free(json);
    }
    return out;
}

// `cmd` and its iterators point into `body`. `sequence` holds documents sent beside the command in
// an OP_MSG, and only insert reads it.
std::string MongoTestServer::command(const std::string& db, const std::string& body, const std::vector<std::string>& sequence) {
    bson_t cmd;
    if (!view(body, cmd)) return error_reply("malformed command");
    bson_iter_t it;
    if (!bson_iter_init(&it, &cmd) || !bson_iter_next(&it)) return error_reply("empty command");
    // The first element names the command and its value the collection: {"insert": "users"} on
    // database "app" gives the namespace "app.users".
    std::string name = bson_iter_key(&it);
    std::string target = BSON_ITER_HOLDS_UTF8(&it) ? bson_iter_utf8(&it, nullptr) : "";
    std::string ns = db + "." + target;
    if (name == "hello" || name == "isMaster" || name == "ismaster") return hello_reply();
    if (name == "ping" || name == "endSessions" || name == "killCursors") return ok_reply();
    if (name == "buildInfo" || name == "buildinfo") {
        Doc r;
        BSON_APPEND_UTF8(&r.b, "version", "5.0.0");
        BSON_APPEND_DOUBLE(&r.b, "ok", 1);
        return r.bytes();
    }
    if (name == "insert") {
        // Documents can come beside the command, in its "documents" array, or both; all are
        // gathered before the lock is taken.
        std::vector<std::string> docs = sequence;
        bson_iter_t arr, child;
        if (bson_iter_init_find(&arr, &cmd, "documents") && BSON_ITER_HOLDS_ARRAY(&arr) && bson_iter_recurse(&arr, &child)) {
            while (bson_iter_next(&child)) {
                if (!BSON_ITER_HOLDS_DOCUMENT(&child)) continue;
                uint32_t len;
                const uint8_t* data;
                bson_iter_document(&child, &len, &data);
                docs.emplace_back(reinterpret_cast<const char*>(data), len);
            }
        }
        std::lock_guard lock(mutex_);
        auto& coll = collections_[ns];
        coll.insert(coll.end(), docs.begin(), docs.end());
        Doc r;
        BSON_APPEND_INT32(&r.b, "n", static_cast<int32_t>(docs.size()));
        BSON_APPEND_DOUBLE(&r.b, "ok", 1);
        return r.bytes();
    }
    if (name == "find") {
        bson_t filter_doc;
        const bson_t* filter = nullptr;
        bson_iter_t f;
        if (bson_iter_init_find(&f, &cmd, "filter") && BSON_ITER_HOLDS_DOCUMENT(&f)) {
            uint32_t len;
            const uint8_t* data;
            bson_iter_document(&f, &len, &data);
            // The filter points into `body` too, so nothing needs destroying.
            bson_init_static(&filter_doc, data, len);
            filter = &filter_doc;
        }
        // Zero, the default, means no limit.
        int64_t limit = 0;
        if (bson_iter_init_find(&f, &cmd, "limit") && BSON_ITER_HOLDS_NUMBER(&f)) limit = bson_iter_as_int64(&f);
        Doc r, cursor, batch;
        {
            // Held until the matches are copied into `batch`; the reply is then built without the
            // lock.
            std::lock_guard lock(mutex_);
            int n = 0;
            for (const auto& bytes : collections_[ns]) {
                bson_t d;
                view(bytes, d);
                if (!matches(d, filter)) continue;
                // A BSON array is a document with the keys "0", "1" and so on. `n` is also the
                // match count: with a limit of 2, the second match makes it 2 and ends the loop.
                std::string key = std::to_string(n++);
                BSON_APPEND_DOCUMENT(&batch.b, key.c_str(), &d);
                if (limit > 0 && n >= limit) break;
            }
        }
        BSON_APPEND_ARRAY(&cursor.b, "firstBatch", &batch.b);
        // Cursor id 0 tells the driver that the first batch is all, so it sends no getMore.
        BSON_APPEND_INT64(&cursor.b, "id", 0);
        BSON_APPEND_UTF8(&cursor.b, "ns", ns.c_str());
        BSON_APPEND_DOCUMENT(&r.b, "cursor", &cursor.b);
        BSON_APPEND_DOUBLE(&r.b, "ok", 1);
        return r.bytes();
    }
    return error_reply(("no such command: " + name).c_str());
}

// Returning ends the connection; a frame that can't be parsed gets no reply.
void MongoTestServer::serve(int fd) {
    for (;;) {
        char header[16];
        if (!read_exact(fd, header, 16)) return;
        // Bytes 8 to 11, the id a reply refers to, are skipped.
        int32_t length = le32(header), request_id = le32(header + 4), opcode = le32(header + 12);
        // The length includes the header, hence the minimum; the maximum is the one `hello_reply`
        // announces.
        if (length < 16 || length > 48000000) return;
        std::string body(static_cast<size_t>(length - 16), '\0');
        if (!read_exact(fd, body.data(), body.size())) return;
        std::string reply;
        int32_t reply_op = kOpMsg;
        if (opcode == kOpMsg) {
            uint32_t flags = static_cast<uint32_t>(le32(body.data()));
            // Flag bit 0 announces a 4-byte checksum at the end, which is no section.
            size_t end = body.size() - ((flags & 1) ? 4 : 0);
            std::string main_doc, db = "admin";
            std::vector<std::string> sequence;
            // Sections follow the 4 flag bytes; each needs at least a kind byte and a 4-byte size.
            for (size_t pos = 4; pos + 5 <= end;) {
                char kind = body[pos++];
                int32_t size = le32(body.data() + pos);
                if (size < 5 || pos + static_cast<size_t>(size) > end) return;
                // A kind 0 section is a single BSON document, and `size` is that document's own
                // prefix, so the copy starts at it.
                if (kind == 0) {
                    main_doc = body.substr(pos, static_cast<size_t>(size));
                } else {
                    // After the size come a NUL-terminated identifier and then documents back to
                    // back, each starting with its own length.
                    size_t id_end = body.find('\0', pos + 4);
                    for (size_t d = id_end + 1; d + 4 <= pos + static_cast<size_t>(size);) {
                        int32_t dsize = le32(body.data() + d);
                        if (dsize < 5) return;
                        sequence.push_back(body.substr(d, static_cast<size_t>(dsize)));
                        d += static_cast<size_t>(dsize);
                    }
                }
                pos += static_cast<size_t>(size);
            }
            bson_t m;
            bson_iter_t it;
            if (view(main_doc, m) && bson_iter_init_find(&it, &m, "$db") && BSON_ITER_HOLDS_UTF8(&it))
                db = bson_iter_utf8(&it, nullptr);
            reply = put32(0) + std::string(1, '\0') + command(db, main_doc, sequence);
        } else if (opcode == kOpQuery) {
            // The collection name starts after 4 flag bytes. Its NUL and two 4-byte integers, 9
            // bytes in all, come before the query.
            size_t name_end = body.find('\0', 4);
            if (name_end == std::string::npos || name_end + 9 > body.size()) return;
            std::string full = body.substr(4, name_end - 4);
            // "admin.$cmd" gives "admin".
            std::string db = full.substr(0, full.find('.'));
            std::string query = body.substr(name_end + 9, static_cast<size_t>(le32(body.data() + name_end + 9)));
            std::string doc = command(db, query, {});
            // Flags, a 64-bit cursor id, the starting position and a document count of 1.
            reply = put32(0) + std::string(8, '\0') + put32(0) + put32(1) + doc;
            reply_op = kOpReply;
        } else {
            return;
        }
        // Shared by all connection threads, hence atomic; relaxed order is enough for distinct
        // ids. The driver pairs a reply with its request by the echoed `request_id`.
        static int32_t next_id = 1;
        std::string frame = put32(static_cast<int32_t>(16 + reply.size())) + put32(__atomic_add_fetch(&next_id, 1, __ATOMIC_RELAXED)) +
                            put32(request_id) + put32(reply_op) + reply;
        if (!write_all(fd, frame)) return;
    }
}

}  // namespace strovia::testing
