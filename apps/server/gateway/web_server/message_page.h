#pragma once
// The small HTML pages that tell a browser why a sign-in cannot go on and lead back to it.

#include <string>
#include <string_view>

#include "apps/server/gateway/http/message.h"

namespace gateway::web_server {

// "&", "<", ">" and '"' as entities, the ampersand first; nothing else changed.
std::string escape(std::string_view text);

// The page with the title as its heading and the message under it, both escaped.
http::Response message_page(http::Status status, std::string_view title, std::string_view message);

// 403 for a WorkOS user the gateway does not list.
http::Response refused_page(std::string_view email, std::string_view user_id);

} // namespace gateway::web_server
