// The two JSON endpoints of the sample application.
#pragma once

#include <optional>
#include <string>

#include "model/model.h"
#include "web/web.h"

namespace strovia::api {

// Binds first_name and last_name from the query and, for a request with a
// body, from the body by its content type (JSON or form).
std::optional<model::ExampleRequest> bind_example_request(const httplib::Request& req, HttpError& error);

Result GetFullName(Context& c);
Result PostFullName(Context& c);

}  // namespace strovia::api
