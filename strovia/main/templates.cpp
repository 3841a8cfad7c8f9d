/*
 * Loads the page templates once and renders a page by placing it inside the shared layout. Loading
 * parses each file only to reject a broken one early and keeps the source text; rendering parses
 * that text again into local objects, so calls share nothing but the unchanging registry.
 */
#include "main/templates.h"

#include <fstream>
#include <sstream>

namespace strovia {

// A page missing from this list is never loaded, and rendering it fails with "Template not found".
const std::vector<std::string> kPageNames{"home.html",     "about.html",   "page.html",     "cassandra.html",
                                          "mongodb.html",  "json.html",    "postgres.html", "postpg.html",
                                          "mysql.html",    "cats.html",    "httpcall.html", "hello.html"};

namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool parse_checked(const std::string& path, std::string& text, std::string& error) {
    auto content = read_file(path);
    if (!content) {
        error = "cannot read " + path;
        return false;
    }
    kainjow::mustache::mustache parsed(*content);
    if (!parsed.is_valid()) {
        error = path + ": " + parsed.error_message();
        return false;
    }
    // Moved only after the parse has used the content.
    text = std::move(*content);
    return true;
}

}  // namespace

std::optional<TemplateRegistry> TemplateRegistry::load(const std::string& view_dir, const std::vector<std::string>& pages,
                                                       std::string& error) {
    std::string base;
    if (!parse_checked(view_dir + "/base.html", base, error)) return std::nullopt;
    TemplateRegistry registry;
    for (const auto& name : pages) {
        TemplateSet set{base, {}};
        if (!parse_checked(view_dir + "/" + name, set.page, error)) return std::nullopt;
        registry.templates.emplace(name, std::move(set));
    }
    return registry;
}

Result TemplateRegistry::render(httplib::Response& res, const std::string& page, const PageData& data) const {
    auto it = templates.find(page);
    if (it == templates.end()) return internal_error("Template not found -> " + page);
    // A copy, because the caller's data is const and "content" has to be added.
    PageData filled = data;
    const std::string& content = it->second.page;
    // The lambda refers to text owned by the registry, which outlives this call. As a partial, the
    // page is rendered with the same data as the layout.
    filled.set("content", PageData{kainjow::mustache::partial{[&content] { return content; }}});
    kainjow::mustache::mustache layout(it->second.base);
    std::string html = layout.render(filled);
    // Tested after rendering, since errors in the partial appear only once it is expanded.
    if (!layout.is_valid()) return internal_error(page + ": " + layout.error_message());
    res.status = 200;
    res.set_content(html, "text/html; charset=UTF-8");
    return std::nullopt;
}

}  // namespace strovia
