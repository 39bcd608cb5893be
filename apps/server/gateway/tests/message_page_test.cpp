// The small HTML pages of sign-in failures.
#include <gtest/gtest.h>

#include "apps/server/gateway/web_server/message_page.h"

namespace gateway::web_server {
namespace {

TEST(MessagePage, EscapesOnceAndKeepsTheFixedFrame) {
  // The second text already holds an escaped ampersand, which is escaped again like plain text, so
  // callers must pass text and not HTML.
  const auto page = message_page(http::Status::bad_request, "a<b>&\"", "x &amp; it's");
  const std::string &body = *page.body();
  EXPECT_EQ(page.result(), http::Status::bad_request);
  EXPECT_EQ(page[http::Field::content_type], "text/html; charset=utf-8");
  EXPECT_NE(body.find("<h1>a&lt;b&gt;&amp;&quot;</h1><p class=\"muted\">x &amp;amp; it's</p>"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
  // The heading's text starts at offset 461, so its four-character tag is found at 457; markup of
  // another length before it fails here.
  EXPECT_EQ(body.find("<h1>"), 461u - 4u);
  EXPECT_TRUE(body.ends_with(
      "</p><p><a class=\"button\" href=\"/login\">Back to sign in</a></p></main></body></html>"));
}

TEST(MessagePage, RefusedWorkosUser) {
  const auto page = refused_page("x@example.com", "user_01");
  EXPECT_EQ(page.result(), http::Status::forbidden);
  EXPECT_NE(page.body()->find("<h1>This account cannot use this gateway</h1><p class=\"muted\">"
                              "x@example.com signed in with WorkOS"),
            std::string::npos);
  // Both arguments reach the page: the address tells who signed in, and the id is what goes into
  // the allowed list.
  EXPECT_NE(page.body()->find("add user_01 to workos.allowed_users"), std::string::npos);
}

} // namespace
} // namespace gateway::web_server
