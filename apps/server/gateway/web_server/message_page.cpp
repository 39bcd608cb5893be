/*
 * Makes the HTML answers for a sign-in that cannot go on. refused_page words the text for an
 * unlisted user and hands it to message_page, which sets the escaped title and message into fixed
 * markup that links back to the login page.
 */
#include "apps/server/gateway/web_server/message_page.h"

#include <fmt/format.h>

namespace gateway::web_server {

// Works in one pass over the input and never rereads its output, so the ampersand of an entity it
// has just written is not escaped again: a<b becomes a&lt;b, not a&amp;lt;b. A single quote passes
// unchanged, so the result fits element text and double-quoted attributes only.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

http::Response message_page(http::Status status, std::string_view title, std::string_view message) {
  std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1\"><meta name=\"color-scheme\" "
      "content=\"light dark\"><link rel=\"icon\" href=\"data:,\">"
      "<title>Calloverdine \u00b7 Sign in</title>"
      "<script src=\"/appearance.js\"></script><link rel=\"stylesheet\" "
      "href=\"/appearance.css\"><link rel=\"stylesheet\" href=\"/account.css\"></head>"
      "<body><main><div class=\"brand\"><span class=\"mark\">\u203a_</span> "
      "Calloverdine</div><h1>";
  body += escape(title);
  body += "</h1><p class=\"muted\">";
  body += escape(message);
  body += "</p><p><a class=\"button\" href=\"/login\">Back to sign in</a></p></main></body></html>";
  return http::bytes(status, "text/html; charset=utf-8",
                     std::make_shared<const std::string>(std::move(body)));
}

http::Response refused_page(std::string_view email, std::string_view user_id) {
  // The email and user id go in raw because message_page escapes the whole message; escaping them
  // here as well would show the reader entities.
  return message_page(
      http::Status::forbidden, "This account cannot use this gateway",
      fmt::format("{} signed in with WorkOS, but this gateway does not list that user. To allow "
                  "it, add {} to workos.allowed_users in the gateway's hosts file and restart "
                  "the gateway.",
                  email, user_id));
}

} // namespace gateway::web_server
