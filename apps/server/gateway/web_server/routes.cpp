/*
 * Ties URLs to handlers and answers the requests for configuration, workbench assets and static
 * files. build_router binds the handlers to one shared state, adds the terminal routes, sends
 * unmatched requests to the asset lookup and lays the guard around the handlers. The state is only
 * read here; gzip work leaves the request's executor for the blocking pool and the answer is
 * finished back on it.
 */
#include "apps/server/gateway/web_server/routes.h"

#include "apps/server/gateway/web_server/terminal_routes.h"

namespace gateway::web_server {
namespace {

namespace asio = boost::asio;
using http::Field;
using http::Status;
using http::Verb;

} // namespace

void write_json(core::json::Writer &w, const BrowserConfig &v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("webtransport_port", v.webtransport_port);
  // The hash goes out as an array of 32 numbers from 0 to 255, not as text, so a page must read it
  // as bytes.
  w.key("certificate_sha256");
  w.begin_array();
  for (const std::uint8_t byte : v.certificate_sha256)
    w.integer(std::uint64_t{byte});
  w.end_array();
  w.field("websocket_path", v.websocket_path);
  w.field_if_some("webtransport_path", v.webtransport_path);
  w.field("max_input_bytes", v.max_input_bytes);
  w.field_if_true("connect", v.connect);
  w.end_object();
}

http::Router build_router(std::shared_ptr<HttpState> state) {
  // Each handler keeps its own shared_ptr, so the state lives as long as a route that uses it. The
  // handlers themselves get a plain reference and are coroutines, so the closure must outlive the
  // awaitable it returns.
  const auto over = [state](auto handler) -> http::Handler {
    return [state, handler](http::Request &request) { return handler(*state, request); };
  };
  http::Router router;
  router.route(Verb::get, "/api/workbench-assets", over(routes::workbench_assets))
      .route(Verb::get, "/api/account", over(routes::account_info))
      .route(Verb::post, "/api/login", over(routes::login))
      .route(Verb::post, "/api/logout", over(routes::logout))
      .route(Verb::put, "/api/remote-hosts", over(routes::save_remote_host))
      .route(Verb::delete_, "/api/remote-hosts/{id}", over(routes::remove_remote_host))
      .route(Verb::get, "/api/config", over(routes::browser_config))
      .route(Verb::get, "/api/hosts", over(routes::startup_hosts))
      .route(Verb::get, "/api/hosts/{id}/config", over(routes::host_config))
      .route(Verb::get, "/api/discovery", over(routes::discovery))
      .route(Verb::get, "/login/workos/{provider}", over(routes::workos_begin))
      .route(Verb::get, "/callback", over(routes::workos_callback))
      .route(Verb::get, "/session/redeem", over(routes::workos_redeem))
      .route(Verb::post, "/api/forge", over(routes::forge_ask))
      .route(Verb::post, "/api/forge/account/ask", over(routes::forge_account_ask))
      .route(Verb::put, "/api/forge/token", over(routes::keep_forge_token))
      .route(Verb::delete_, "/api/forge/token", over(routes::forget_forge_token));
  // These routes take the shared_ptr itself, not a reference: a terminal session runs on after its
  // upgrade request was answered and must keep the state alive.
  add_terminal_routes(router, state);
  // The guard receives the rest of the chain as `next`, so it can refuse a request before a
  // handler runs and add its headers to whatever a handler answers.
  router.fallback(over(routes::asset))
      .layer([state](http::Request &request, const http::Handler &next) {
        return guard(*state, request, next);
      });
  return router;
}

namespace routes {

awaitable<Response> browser_config(const HttpState &state, Request &) {
  std::string body;
  body.reserve(128);
  if (auto written = core::json::append(body, state.config); !written) {
    co_return http::text(Status::internal_server_error, written.error().message());
  }
  co_return http::json(Status::ok, std::move(body));
}

awaitable<Response> workbench_assets(const HttpState &state, Request &) {
  co_return json_answer(state.workbench);
}

awaitable<Response> asset(const HttpState &state, Request &request) {
  std::string_view path = request.path();
  if (path == "/") path = "/index.html";
  // The path is only a key into the table: "/" becomes "/index.html", but "/sub/" is looked up as
  // it stands, and a key that is not there gives 404.
  const auto found = state.assets.find(std::string(path));
  if (found == state.assets.end()) co_return http::empty(Status::not_found);
  const Asset &file = *found->second;

  std::shared_ptr<const std::string> compressed;
  if (accepts_gzip(request.message)) {
    // Compression runs once per file, on the blocking pool; the request waits for it.
    compressed = co_await on_blocking_pool(state, [&]() -> std::shared_ptr<const std::string> {
      // An exception must not leave this work: on_pool would skip its step back to the request's
      // executor and the request would fail, although the plain bytes can still be sent.
      try {
        return file.gzipped();
      } catch (const std::exception &) {
        return nullptr; // answered uncompressed
      }
    });
  }
  Response response = compressed ? http::bytes(Status::ok, file.content_type(), compressed)
                                 : http::bytes(Status::ok, file.content_type(), file.bytes());
  if (compressed) response.set(Field::content_encoding, "gzip");
  // Set on the uncompressed answer too, since the same URL gives either form depending on that
  // request header.
  response.set(Field::vary, "Accept-Encoding");
  co_return response;
}

} // namespace routes
} // namespace gateway::web_server
