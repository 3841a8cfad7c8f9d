// Home, about and the second router's page.
#pragma once

#include "web/mux.h"
#include "web/web.h"

namespace strovia::handler {

Result HomeHandler(Context& c);
// Asks the application's own API for a greeting and shows it.
Result AboutHandler(Context& c);
void HttpHandler(const httplib::Request& req, mux::Writer& w);

}  // namespace strovia::handler
