/*
 * Finds the handler that answers a request. The setters store routes, fallback and layer; `handle`
 * runs the layer, if set, around `dispatch`, which tries the routes in the order they were added
 * and awaits the first match. Paths are split before they are decoded, so an escaped slash ("%2F")
 * stays inside its parameter. The coroutines use the router itself, so it must outlive each answer
 * in progress and stay unchanged meanwhile.
 */
#include "apps/server/gateway/http/router.h"

#include "core/text/fit_text.h"

namespace gateway::http {
namespace {

namespace asio = boost::asio;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_parameter(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

} // namespace

std::vector<std::string_view> segments_of(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string_view> out;
  // A trailing slash leaves an empty last segment: "/a/" gives "a" and "", so it does not match
  // the pattern "/a".
  for (;;) {
    const std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

std::optional<std::string> percent_decoded(std::string_view segment, bool plus_is_space) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const char c = segment[i];
    if (c == '%') {
      // Both digits must lie within the segment: "%41" passes (2 < 3) and gives 4 * 16 + 1 = 65,
      // "A"; "%4" fails.
      if (i + 2 >= segment.size()) return std::nullopt;
      const int high = hex_value(segment[i + 1]);
      const int low = hex_value(segment[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  // Checked on the whole result, as one character may span several escapes ("%C3%A9").
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

Router &Router::route(Verb method, std::string pattern, Handler handler) {
  std::vector<std::string> segments;
  for (const std::string_view segment : segments_of(pattern))
    segments.emplace_back(segment);
  routes_.push_back(Route{method, std::move(segments), std::move(handler)});
  return *this;
}

Router &Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router &Router::layer(Layer layer) {
  layer_ = std::move(layer);
  return *this;
}

asio::awaitable<Response> Router::handle(Request &request) const {
  if (!layer_) co_return co_await dispatch(request);
  // Lives in this coroutine's frame, so the layer's reference to it holds until the layer has
  // finished.
  const Handler next = [this](Request &inner) { return dispatch(inner); };
  co_return co_await layer_(request, next);
}

asio::awaitable<Response> Router::dispatch(Request &request) const {
  const std::vector<std::string_view> path = segments_of(request.path());
  Verb method = request.message.method();
  if (method == Verb::head) method = Verb::get;
  bool path_matched = false;
  for (const Route &route : routes_) {
    if (route.segments.size() != path.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < path.size() && matches; ++i) {
      // Literal segments are compared undecoded: "%61" does not match "a".
      matches = is_parameter(route.segments[i]) ? !path[i].empty() : route.segments[i] == path[i];
    }
    if (!matches) continue;
    path_matched = true;
    // A later route may take the same path under this method, so the search goes on.
    if (route.method != method) continue;
    std::vector<std::string> params;
    for (std::size_t i = 0; i < path.size(); ++i) {
      if (!is_parameter(route.segments[i])) continue;
      auto decoded = percent_decoded(path[i]);
      if (!decoded) {
        co_return text(Status::bad_request, "Invalid URL: a path segment is not valid UTF-8");
      }
      params.push_back(std::move(*decoded));
    }
    request.params = std::move(params);
    co_return co_await route.handler(request);
  }
  if (path_matched) co_return empty(Status::method_not_allowed);
  if (!fallback_) co_return empty(Status::not_found);
  if (method != Verb::get) co_return empty(Status::method_not_allowed);
  co_return co_await fallback_(request);
}

} // namespace gateway::http
