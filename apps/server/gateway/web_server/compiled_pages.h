#pragma once
// The pages compiled into the program: the sign-in and account page with its script and
// stylesheet, and the appearance script and stylesheet every page loads. Their texts are the
// files of web_server/pages/, embedded at build time (embed_pages.cmake).

#include <string_view>

namespace gateway::web_server::pages {

extern const std::string_view kAccountPage;
extern const std::string_view kAccountScript;
extern const std::string_view kAccountStyle;
extern const std::string_view kAppearanceScript;
extern const std::string_view kAppearanceStyle;

} // namespace gateway::web_server::pages
