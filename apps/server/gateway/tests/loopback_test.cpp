// Which Host and Origin values name this machine.
#include <gtest/gtest.h>

#include "apps/server/gateway/browser_transport/loopback.h"

namespace gateway::browser_transport {
namespace {

TEST(Loopback, Hosts) {
  for (const char *host :
       {"localhost", "LOCALHOST:8091", "127.0.0.1", "127.255.255.254:9", "[::1]:8443", "[::1]"}) {
    EXPECT_TRUE(is_loopback_host(host)) << host;
  }
  // Near misses fail: a trailing dot, a subdomain, an IPv4-mapped address, a zero-padded octet, an
  // unclosed bracket, a second port.
  for (const char *host :
       {"localhost.", "a.localhost", "0.0.0.0", "[::ffff:127.0.0.1]", "me@localhost", "127.0.0.01",
        "::1", "", "128.0.0.1", "localhost/x", "[::1", "127.0.0.1:80:80"}) {
    EXPECT_FALSE(is_loopback_host(host)) << host;
  }
}

TEST(Loopback, Origins) {
  for (const char *origin : {"http://localhost:8091", "https://[::1]", "http://127.0.0.1/"}) {
    EXPECT_TRUE(is_loopback_origin(origin)) << origin;
  }
  // A lone trailing slash passes above, but a path or a query fails, even an empty one after the
  // question mark.
  for (const char *origin :
       {"http://localhost/app", "http://localhost/?x", "http://localhost?", "ftp://localhost",
        "localhost:8091", "null", "", "http://example.com"}) {
    EXPECT_FALSE(is_loopback_origin(origin)) << origin;
  }
}

} // namespace
} // namespace gateway::browser_transport
