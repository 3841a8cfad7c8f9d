// Request and response records of the JSON API.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace strovia::model {

// Keys "first_name" and "last_name" in JSON, form and query.
struct ExampleRequest {
    std::string FirstName;
    std::string LastName;
};

struct ExampleResponse {
    std::string FirstName;
    std::string LastName;
    std::string Msg;
};

// Reads an ExampleResponse from JSON text; absent members stay empty. On
// failure returns nullopt and says why in `error`.
std::optional<ExampleResponse> decode_example_response(std::string_view text, std::string& error);

}  // namespace strovia::model
