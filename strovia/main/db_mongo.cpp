#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "main/db_routes.h"

namespace strovia {
namespace {

struct Trainer {
    std::string Name;
    long long Age = 0;
    std::string City;
};

using Uri = std::unique_ptr<mongoc_uri_t, decltype(&mongoc_uri_destroy)>;
using Pool = std::unique_ptr<mongoc_client_pool_t, decltype(&mongoc_client_pool_destroy)>;
using Collection = std::unique_ptr<mongoc_collection_t, decltype(&mongoc_collection_destroy)>;
using Cursor = std::unique_ptr<mongoc_cursor_t, decltype(&mongoc_cursor_destroy)>;

struct Bson {
    bson_t* doc;
    explicit Bson(bson_t* d) : doc(d) {}
    ~Bson() { bson_destroy(doc); }
    Bson(const Bson&) = delete;
    Bson& operator=(const Bson&) = delete;
};

// A client taken from the pool, given back when the route ends.
struct PooledClient {
    mongoc_client_pool_t* pool;
    mongoc_client_t* client;
    ~PooledClient() { mongoc_client_pool_push(pool, client); }
};

std::optional<Trainer> decode_trainer(const bson_t* doc, std::string& error) {
    Trainer t;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it)) t.Name = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "city") && BSON_ITER_HOLDS_UTF8(&it)) t.City = bson_iter_utf8(&it, nullptr);
    if (bson_iter_init_find(&it, doc, "age")) {
        if (!BSON_ITER_HOLDS_NUMBER(&it)) {
            error = "age is not a number";
            return std::nullopt;
        }
        t.Age = bson_iter_as_int64(&it);
    }
    return t;
}

void testinstrument(Context& c) {
    c.logs.log("inside testinstrument");
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The exchange; false with the reason when a step fails.
bool run_exchange(Context& c, std::string& error) {
    static std::once_flag init;
    std::call_once(init, [] { mongoc_init(); });
    bson_error_t err;
    std::string text = "mongodb://" + c.settings.mongo_host + ":" + std::to_string(c.settings.mongo_port) +
                       "/?maxPoolSize=20&w=majority";
    Uri uri(mongoc_uri_new_with_error(text.c_str(), &err), &mongoc_uri_destroy);
    if (!uri) return error = err.message, false;
    Pool pool(mongoc_client_pool_new(uri.get()), &mongoc_client_pool_destroy);
    if (!pool) return error = "cannot create the client pool", false;
    mongoc_client_pool_set_error_api(pool.get(), MONGOC_ERROR_API_VERSION_2);
    PooledClient client{pool.get(), mongoc_client_pool_pop(pool.get())};

    Bson ping(BCON_NEW("ping", BCON_INT32(1)));
    if (!mongoc_client_command_simple(client.client, "admin", ping.doc, nullptr, nullptr, &err))
        return error = err.message, false;

    Collection trainers(mongoc_client_get_collection(client.client, "test", "trainers"), &mongoc_collection_destroy);
    Bson doc(BCON_NEW("name", BCON_UTF8("Bram"), "age", BCON_INT32(10), "city", BCON_UTF8("Fennick Hollow")));
    if (!mongoc_collection_insert_one(trainers.get(), doc.doc, nullptr, nullptr, &err)) return error = err.message, false;

    Bson filter(BCON_NEW("name", BCON_UTF8("Bram")));
    Bson opts(BCON_NEW("limit", BCON_INT64(1)));
    Cursor cursor(mongoc_collection_find_with_opts(trainers.get(), filter.doc, opts.doc, nullptr), &mongoc_cursor_destroy);
    const bson_t* found = nullptr;
    if (!mongoc_cursor_next(cursor.get(), &found)) {
        if (mongoc_cursor_error(cursor.get(), &err)) return error = err.message, false;
        return error = "no document matches name Bram", false;
    }
    if (!decode_trainer(found, error)) return false;
    testinstrument(c);
    return true;
}

}  // namespace

Result mainmongo(Context& c) {
    std::string error;
    if (!run_exchange(c, error)) {
        c.logs.log("mongodb: " + error);
        return internal_error("mongodb: " + error);
    }
    return c.render("mongodb.html", title_data());
}

}  // namespace strovia
