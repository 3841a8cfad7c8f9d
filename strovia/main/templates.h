// The template registry: one set per page name, the page file filling the
// layout "base.html".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "web/web.h"

namespace strovia {

extern const std::vector<std::string> kPageNames;

class TemplateRegistry : public Renderer {
public:
    // Parses every page of `pages` with view/base.html; nullopt and the
    // reason in `error` when a file is missing or doesn't parse.
    static std::optional<TemplateRegistry> load(const std::string& view_dir, const std::vector<std::string>& pages,
                                                std::string& error);

    Result render(httplib::Response& res, const std::string& page, const PageData& data) const override;

private:
    struct TemplateSet {
        std::string base;
        std::string page;
    };
    std::map<std::string, TemplateSet> templates;
};

}  // namespace strovia
