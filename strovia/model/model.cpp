/*
 * Decodes JSON text into a response record without throwing on malformed input.
 */
#include "model/model.h"

#include <nlohmann/json.hpp>

namespace strovia::model {
namespace {

// Absent and null members both count as success and leave the target untouched; any other
// non-string fails.
bool read_member(const nlohmann::json& object, const char* key, std::string& into, std::string& error) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) {
        error = std::string("member \"") + key + "\" is not a string";
        return false;
    }
    into = it->get<std::string>();
    return true;
}

}  // namespace

std::optional<ExampleResponse> decode_example_response(std::string_view text, std::string& error) {
    // The false turns parse exceptions off, so bad text yields a discarded value.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = "answer is not a JSON object";
        return std::nullopt;
    }
    ExampleResponse r;
    // Stops at the first bad member, whose name stays in error.
    if (!read_member(parsed, "first_name", r.FirstName, error) || !read_member(parsed, "last_name", r.LastName, error) ||
        !read_member(parsed, "msg", r.Msg, error))
        return std::nullopt;
    return r;
}

}  // namespace strovia::model
