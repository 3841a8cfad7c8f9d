#include "api/api.h"

#include <nlohmann/json.hpp>

namespace strovia::api {
namespace {

constexpr const char* kJsonType = "application/json; charset=UTF-8";

bool bind_json_body(const std::string& body, model::ExampleRequest& into, HttpError& error) {
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        error = HttpError{400, "Syntax error: the body is not a JSON object", "binding: body is not a JSON object"};
        return false;
    }
    for (auto [key, field] : {std::pair{"first_name", &into.FirstName}, std::pair{"last_name", &into.LastName}}) {
        auto it = parsed.find(key);
        if (it == parsed.end() || it->is_null()) continue;
        if (!it->is_string()) {
            error = HttpError{400, std::string("Unmarshal type error: ") + key + " must be a string",
                              std::string("binding: ") + key + " is not a string"};
            return false;
        }
        *field = it->get<std::string>();
    }
    return true;
}

void bind_values(const httplib::Params& params, model::ExampleRequest& into) {
    if (auto it = params.find("first_name"); it != params.end()) into.FirstName = it->second;
    if (auto it = params.find("last_name"); it != params.end()) into.LastName = it->second;
}

// The names as the format text writes them: quoted in their own members and
// joined inside the message, escaped in both so the text stays JSON.
std::string full_name_text(const model::ExampleRequest& r, std::string_view member_indent, std::string_view close_indent) {
    std::string text = "{\n";
    text.append(member_indent).append("\"first_name\": \"").append(json_escape(r.FirstName)).append("\",\n");
    text.append(member_indent).append("\"last_name\": \"").append(json_escape(r.LastName)).append("\",\n");
    text.append(member_indent).append("\"msg\": \"Hello ").append(json_escape(r.FirstName + " " + r.LastName)).append("\"\n");
    text.append(close_indent).append("}");
    return text;
}

}  // namespace

std::optional<model::ExampleRequest> bind_example_request(const httplib::Request& req, HttpError& error) {
    model::ExampleRequest r;
    bind_values(req.params, r);
    if (req.body.empty()) return r;
    const std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) == 0) {
        if (!bind_json_body(req.body, r, error)) return std::nullopt;
        return r;
    }
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
        httplib::Params form;
        httplib::detail::parse_query_text(req.body, form);
        bind_values(form, r);
        return r;
    }
    error = HttpError{415, "Unsupported Media Type", "binding: unsupported content type " + type};
    return std::nullopt;
}

Result GetFullName(Context& c) {
    HttpError error;
    auto r = bind_example_request(c.req, error);
    if (!r) return error;
    c.res.status = 200;
    c.res.set_content(full_name_text(*r, "        ", "      "), kJsonType);
    return std::nullopt;
}

Result PostFullName(Context& c) {
    HttpError error;
    auto r = bind_example_request(c.req, error);
    if (!r) return error;
    auto parsed = nlohmann::ordered_json::parse(full_name_text(*r, "      ", "    "), nullptr, false);
    if (parsed.is_discarded()) return internal_error("re-indent: the formatted text is not valid JSON");
    c.res.status = 200;
    c.res.set_content(parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), kJsonType);
    return std::nullopt;
}

}  // namespace strovia::api
