#pragma once
// The route table under every gateway answer: method and path patterns to handlers, one fallback
// for every other GET path, and one layer wrapped around all of it (the gateway's guard).
//
// A pattern segment written "{name}" matches one whole, non-empty path segment; the segment is
// percent-decoded into `Request::params` and must decode to UTF-8 (else 400). A GET route also
// answers HEAD. A path that matches a route under another method gets 405; a path no route takes
// goes to the fallback for GET and HEAD and gets 405 for any other method (404 without fallback).

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "apps/server/gateway/http/message.h"

namespace gateway::http {

using Handler = std::function<boost::asio::awaitable<Response>(Request &)>;
// A layer: answers by itself, or calls `next` and adjusts its answer.
using Layer = std::function<boost::asio::awaitable<Response>(Request &, const Handler &next)>;

class Router {
public:
  Router &route(Verb method, std::string pattern, Handler handler);
  Router &fallback(Handler handler);
  Router &layer(Layer layer);

  boost::asio::awaitable<Response> handle(Request &request) const;

private:
  struct Route {
    Verb method;
    std::vector<std::string> segments;
    Handler handler;
  };
  boost::asio::awaitable<Response> dispatch(Request &request) const;

  std::vector<Route> routes_;
  Handler fallback_;
  Layer layer_;
};

// Splits a path at "/" (the leading one dropped): "/a/b" gives "a", "b"; "/" gives one empty one.
std::vector<std::string_view> segments_of(std::string_view path);
// Percent-decodes one path segment; none when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decoded(std::string_view segment, bool plus_is_space = false);

} // namespace gateway::http
