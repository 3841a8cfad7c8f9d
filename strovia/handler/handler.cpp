#include "handler/handler.h"

#include "model/model.h"

namespace strovia::handler {

Result HomeHandler(Context& c) {
    PageData data;
    data.set("name", "HOME");
    data.set("msg", "Welcome to Torvelan System's sample application!");
    return c.render("home.html", data);
}

Result AboutHandler(Context& c) {
    // A client of its own for this request only.
    httplib::Client client(c.settings.self_url);
    auto answer = client.Get("/api/get-full-name?first_name=Torvelan&last_name=Varne");
    if (!answer) return internal_error("self-call: " + httplib::to_string(answer.error()));
    std::string why;
    auto decoded = model::decode_example_response(answer->body, why);
    if (!decoded) return internal_error("self-call: " + why);
    PageData data;
    data.set("name", "About");
    data.set("msg", decoded->Msg);
    return c.render("about.html", data);
}

void HttpHandler(const httplib::Request&, mux::Writer& w) {
    w.write(R"(<!DOCTYPE html>
<html>
<head>
<title>Home page</title>
<link rel="stylesheet" href="/static/css/main.css">
<style>
.company { color: red; font-weight: bold; }
nav ul { list-style: none; display: flex; gap: 1.5em; }
</style>
</head>
<body>
<header>
<img class="logo" src="/static/image/logo.svg" alt="Torvelan System logo">
<span class="company">Torvelan System </span>
<nav><ul>
<li><a href="/">Home</a></li>
<li><a href="/page">Content</a></li>
<li><a href="/about">About</a></li>
</ul></nav>
</header>
)");
    w.write("<h1 style=\"color: red;\">Hello from the second router!</h1>\n</body>\n</html>\n");
}

}  // namespace strovia::handler
