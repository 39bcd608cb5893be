/*
 * Turns a command line into an `Args`, or into an exit status once help or a refusal has been
 * printed. `parse_command_line` binds the named options to text and flag fields of a local
 * `RawArgs`, and validators check the typed text during the parse. Only a parse that succeeded is
 * converted to paths, addresses and numbers, so the conversions dereference their results untested
 * and rely on the validators having run. `Args::web_config` later copies the browser options out
 * of the finished record.
 */
#include "apps/server/terminal_host/daemon/args.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <ostream>

#include "core/text/fit_text.h"

namespace terminal_host::daemon {
namespace {

using Path = std::filesystem::path;

// Values are taken as text and converted after the parse: the parser's own number conversion
// would take "-1" (wrapped) and hexadecimal.
struct RawArgs {
  bool daemon = false;
  bool remote = false;
  // The optional fields have no fixed default: one that was not given stays none, so the code that
  // uses `Args` can tell "not given" from any typed value.
  std::optional<std::string> state_dir;
  // Validators see only typed values, never these defaults. A default address or number must
  // therefore parse by itself, or the unchecked dereference in `address_of` or after
  // `parse_unsigned` is undefined.
  std::string listen = "127.0.0.1:9999";
  std::string cert = "certs/localhost.pem";
  std::string key = "certs/localhost.key";
  std::string token_file = "certs/session.token";
  std::string max_clients = "32";
  std::string max_sessions = "64";
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::string web_listen = "127.0.0.1:8091";
  std::vector<std::string> web_also_listen;
  std::string webtransport_listen = "127.0.0.1:8443";
  std::vector<std::string> web_origin;
  std::string web_assets = "apps/web/dist";
  std::optional<std::string> web_tls_cert;
  std::optional<std::string> web_tls_key;
  bool web_connect = false;
  bool no_web = false;
  bool dev_auto_connect = false;
  std::optional<std::string> web_hosts;
  std::optional<std::string> tailscale;

  // Subcommand options have fields of their own although their names repeat those of the main
  // command. With `--cert a init-cert --cert b`, `cert` becomes a and `init_cert_cert` becomes b;
  // a shared field would mix the two.
  std::string init_cert_cert = "certs/localhost.pem";
  std::string init_cert_key = "certs/localhost.key";
  std::optional<std::string> upgrade_state_dir;
  std::optional<std::string> upgrade_binary;
  bool upgrade_check = false;
  std::optional<std::string> show_state_dir;
  std::optional<std::string> reset_state_dir;
};

// Reads base 10 only and takes no sign, space or prefix. Zero is accepted.
std::optional<std::uint64_t> parse_unsigned(const std::string &text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "0x10" stops after the 0 and is refused, as is "12a".
  // "18446744073709551616", one above the 64-bit maximum, fails through `ec`.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A validator answers with an empty string to accept and with the message to print to refuse. This
// one asks only that the value is not empty, so a path that is not valid UTF-8 passes.
const CLI::Validator kPath(
    [](std::string &value) { return value.empty() ? std::string("a path cannot be empty") : ""; },
    "", "path");
// Runs the same `parse_socket_address` that `address_of` calls later, which is what makes the
// dereference there valid.
const CLI::Validator kSocketAddress(
    [](std::string &value) {
      return parse_socket_address(value)
                 ? std::string()
                 : "expected an IP address and a port, such as 127.0.0.1:9999 or [::1]:9999";
    },
    "", "socket address");
// Keeps the text as typed; the number is read again by `parse_unsigned` when `Args` is filled.
const CLI::Validator kUnsigned(
    [](std::string &value) {
      return parse_unsigned(value) ? std::string()
                                   : "expected an unsigned decimal number of at most 64 bits";
    },
    "", "unsigned");
const CLI::Validator kText(
    [](std::string &value) {
      return core::is_valid_utf8(value) ? std::string() : "the value is not valid UTF-8 text";
    },
    "", "text");

// Makes the placeholder shown in help from the option's name: "max-clients" becomes
// "<MAX_CLIENTS>".
std::string value_name(std::string_view field) {
  std::string upper(field);
  for (char &c : upper)
    c = c == '-' ? '_' : static_cast<char>(std::toupper(c));
  return "<" + upper + ">";
}

// A single-valued option: given twice is refused.
template <class T>
CLI::Option *single(CLI::App &app, const std::string &name, T &target, const std::string &help,
                    const CLI::Validator &kind) {
  return app.add_option("--" + name, target, help)
      ->type_name(value_name(name))
      ->check(kind)
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Records the target's present value as the default that help shows, so the target must already
// hold its default when the option is defined. Options with an optional target are not passed
// through here.
CLI::Option *with_default(CLI::Option *option) { return option->capture_default_str(); }

// A repeatable option: one value per occurrence, never split.
CLI::Option *list(CLI::App &app, const std::string &name, std::vector<std::string> &target,
                  const std::string &help, const CLI::Validator &kind) {
  // Without `allow_extra_args(false)` a vector option would go on taking the words after its first
  // value. As it is, `--web-origin a --web-origin b` gives two entries, while in `--web-origin a
  // b` the b is not taken as an origin.
  return app.add_option("--" + name, target, help)
      ->type_name(value_name(name))
      ->check(kind)
      ->allow_extra_args(false);
}

// A flag can only be switched on: `--daemon=false` is refused, and so is the same flag given
// twice.
CLI::Option *flag(CLI::App &app, const std::string &name, bool &target, const std::string &help) {
  return app.add_flag("--" + name, target, help)
      ->disable_flag_override()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

std::optional<Path> path_of(const std::optional<std::string> &text) {
  if (!text) return std::nullopt;
  return Path(*text);
}

// Precondition: the text has passed `kSocketAddress` or is one of the `RawArgs` defaults. Anything
// else may dereference an empty result.
SocketAddress address_of(const std::string &text) { return *parse_socket_address(text); }

std::string usage(const CLI::App *app) { return CLI::Formatter().make_usage(app, app->get_name()); }

// The refusal, then the usage line: what a person needs to fix the command.
std::string refusal(const CLI::App *app, const CLI::Error &error) {
  // Climbs to the root app, so the usage line printed is that of the whole program and not of a
  // subcommand.
  const CLI::App *top = app;
  while (top->get_parent() != nullptr)
    top = top->get_parent();
  return fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", error.what(),
                     usage(top));
}

} // namespace

// Copies the settings, so the result stays valid after this `Args` is gone; only the token and the
// forge folder are moved in, from the by-value parameters. Designated initializers must follow the
// order in which `WebConfig` declares its fields.
WebConfig Args::web_config(core::auth::SecretToken token,
                           std::optional<std::filesystem::path> forge_folder) const {
  WebConfig config{.listen = web_listen,
                   .also_listen = web_also_listen,
                   .webtransport_listen = webtransport_listen,
                   .origins = web_origin,
                   .assets = web_assets,
                   .tls = std::nullopt,
                   .token = std::move(token),
                   .forge_folder = std::move(forge_folder),
                   .tailscale = tailscale,
                   .max_clients = max_clients,
                   .terminal_limit = max_sessions};
  // TLS needs both halves. The parser already refuses one without the other, so for a parsed
  // `Args` none means that neither was given.
  if (web_tls_cert && web_tls_key) config.tls = std::pair(*web_tls_cert, *web_tls_key);
  return config;
}

// Works in four steps: define the options, parse, answer the `help` word, convert. Each early
// return carries no `Args`, only the status.
Parsed parse_command_line(int argc, const char *const *argv, std::ostream &out, std::ostream &err) {
  // The options keep references to these fields and write to them during the parse, so `raw` has
  // to outlive `app.parse`.
  RawArgs raw;
  CLI::App app("Host persistent shared Ghostty terminal sessions over QUIC", "calloverdine-server");
  app.failure_message(refusal);
  // Zero lets the program start with options alone; the upper bound of one means that at most one
  // command is ever picked, as the single `Args::command` requires.
  app.require_subcommand(0, 1);

  auto *daemon =
      flag(app, "daemon", raw.daemon, "Run the private local daemon without a browser listener");
  auto *remote = flag(app, "remote", raw.remote,
                      "Let the daemon accept other machines on --listen (set up over SSH by the "
                      "desktop app)");
  single(app, "state-dir", raw.state_dir,
         "Directory for persistent workspace state and daemon discovery", kPath);
  with_default(single(app, "listen", raw.listen, "", kSocketAddress));
  with_default(single(app, "cert", raw.cert, "", kPath));
  with_default(single(app, "key", raw.key, "", kPath));
  with_default(single(app, "token-file", raw.token_file,
                      "Shared bearer credential; created privately on first server start", kPath));
  with_default(single(app, "max-clients", raw.max_clients, "", kUnsigned));
  with_default(single(app, "max-sessions", raw.max_sessions, "", kUnsigned));
  single(app, "shell", raw.shell,
         "Executable used for new PTYs (defaults to the user's login shell)", kPath);
  single(app, "cwd", raw.cwd, "Starting working directory for new PTYs", kPath);
  with_default(single(app, "web-listen", raw.web_listen,
                      "Address for the browser UI and WebSocket fallback", kSocketAddress));
  auto *web_also_listen =
      list(app, "web-also-listen", raw.web_also_listen,
           "Another address for the browser UI, such as a private network interface beside "
           "loopback",
           kSocketAddress);
  with_default(single(app, "webtransport-listen", raw.webtransport_listen,
                      "UDP address for browser WebTransport over HTTP/3", kSocketAddress));
  list(app, "web-origin", raw.web_origin,
       "Additional public browser origin, e.g. https://terminals.example.com", kText);
  with_default(single(app, "web-assets", raw.web_assets, "", kPath));
  auto *web_tls_cert =
      single(app, "web-tls-cert", raw.web_tls_cert,
             "Enable HTTPS for the browser service with this PEM certificate", kPath);
  auto *web_tls_key = single(app, "web-tls-key", raw.web_tls_key, "", kPath);
  auto *web_connect =
      flag(app, "web-connect", raw.web_connect,
           "Let signed-in browsers open their account's other hosts through this process: it "
           "dials the host a browser names and carries the connection, which the browser opens "
           "with its own grant. Off unless asked for");
  auto *no_web = flag(app, "no-web", raw.no_web, "Run only the native QUIC service");
  auto *dev_auto_connect =
      flag(app, "dev-auto-connect", raw.dev_auto_connect,
           "Automatically connect loopback browser pages to this development terminal host");
  auto *web_hosts = single(app, "web-hosts", raw.web_hosts,
                           "Serve a browser gateway to saved daemons, without starting another "
                           "terminal runtime",
                           kPath);
  single(app, "tailscale", raw.tailscale,
         "Tailscale program the gateway's machine discovery runs (default: found on PATH)", kPath);

  // `needs` works in one direction: `--remote` without `--daemon` is refused, while `--daemon`
  // alone is fine. The certificate and its key therefore name each other in two calls.
  remote->needs(daemon);
  web_tls_cert->needs(web_tls_key);
  web_tls_key->needs(web_tls_cert);
  // `excludes` works both ways, so each pair is stated once. The call returns the option it was
  // made on, which is why the chain below keeps adding to `--dev-auto-connect`.
  web_connect->excludes(no_web);
  dev_auto_connect->excludes(daemon)->excludes(no_web)->excludes(web_hosts)->excludes(
      web_also_listen);

  auto *init_cert = app.add_subcommand("init-cert", "");
  with_default(single(*init_cert, "cert", raw.init_cert_cert, "", kPath));
  with_default(single(*init_cert, "key", raw.init_cert_key, "", kPath));

  auto *live_upgrade = app.add_subcommand(
      "live-upgrade", "Upgrade the running daemon to a new build without ending its shells");
  single(*live_upgrade, "state-dir", raw.upgrade_state_dir,
         "State directory of the daemon to upgrade (defaults to the local daemon's)", kPath);
  single(*live_upgrade, "binary", raw.upgrade_binary,
         "The new daemon build (defaults to this executable)", kPath);
  flag(*live_upgrade, "check", raw.upgrade_check,
       "Only report, by exit status, whether that daemon can be live-upgraded");

  auto *identity =
      app.add_subcommand("identity", "The accounts that may open this host without its token");
  // Exactly one of `show` and `reset` must follow. The conversion at the end relies on this when
  // it takes "not show" to mean reset.
  identity->require_subcommand(1);
  auto *show =
      identity->add_subcommand("show", "Print the owners and the backend keys this host trusts");
  single(*show, "state-dir", raw.show_state_dir,
         "State directory of the host (defaults to the local daemon's)", kPath);
  auto *reset = identity->add_subcommand(
      "reset", "Forget them: only the host's token opens it until it is enrolled again");
  single(*reset, "state-dir", raw.reset_state_dir,
         "State directory of the host (defaults to the local daemon's)", kPath);

  // The `help` word, alone or followed by the subcommand words whose help to print.
  std::vector<std::string> help_words;
  auto *help =
      app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
  // A positional argument of at most two words, enough for the deepest path, `help identity show`.
  // No words at all asks for the top-level help.
  help->add_option("SUBCOMMAND", help_words)->expected(0, 2);

  // Unknown options, refused values and broken `needs` or `excludes` rules all arrive here as
  // exceptions, before anything has been converted.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    // `CallForHelp` derives from `ParseError`, so its handler must come first; otherwise `--help`
    // would end with status 2.
    app.exit(e, out, err);
    return {std::nullopt, 0};
  } catch (const CLI::ParseError &e) {
    // A bare `identity` fails because its subcommand is missing. It gets the full help of
    // `identity` on `err`, which lists the choices, instead of the one-line refusal; the status is
    // still 2.
    if (identity->parsed() && show->count() == 0 && reset->count() == 0 &&
        dynamic_cast<const CLI::RequiredError *>(&e) != nullptr) {
      err << identity->help();
      return {std::nullopt, 2};
    }
    // `exit` only prints here. The library's own code for the kind of error is dropped, so each
    // refusal ends with 2.
    app.exit(e, out, err);
    return {std::nullopt, 2};
  }

  if (help->parsed()) {
    // Walks down the command tree one word at a time. For `help identity show` the target goes
    // from the root to `identity` to `show`, and `name` grows alongside so that the printed usage
    // shows the full path.
    const CLI::App *target = &app;
    std::string name = app.get_name();
    for (const std::string &word : help_words) {
      const CLI::App *next = nullptr;
      // The filter that accepts everything matters: without a filter the call would list only the
      // subcommands found on this command line, not all the defined ones.
      for (const CLI::App *sub : target->get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_name() == word) next = sub;
      }
      if (next == nullptr) {
        err << fmt::format("error: unrecognized subcommand '{}'\n\n{}\n", word, usage(&app));
        return {std::nullopt, 2};
      }
      target = next;
      name += " " + word;
    }
    // The formatter directly: an App's own help() would describe the `help` word itself.
    out << CLI::Formatter().make_help(target, name, CLI::AppFormatMode::Normal);
    return {std::nullopt, 0};
  }

  Args args;
  args.daemon = raw.daemon;
  args.remote = raw.remote;
  args.state_dir = path_of(raw.state_dir);
  args.listen = address_of(raw.listen);
  args.cert = raw.cert;
  args.key = raw.key;
  args.token_file = raw.token_file;
  // Safe to dereference because `kUnsigned` accepted the typed text and the defaults are plain
  // decimals. Zero gets through to `Args`.
  args.max_clients = *parse_unsigned(raw.max_clients);
  args.max_sessions = *parse_unsigned(raw.max_sessions);
  args.shell = path_of(raw.shell);
  args.cwd = path_of(raw.cwd);
  args.web_listen = address_of(raw.web_listen);
  for (const std::string &text : raw.web_also_listen)
    args.web_also_listen.push_back(address_of(text));
  args.webtransport_listen = address_of(raw.webtransport_listen);
  args.web_origin = raw.web_origin;
  args.web_assets = raw.web_assets;
  args.web_tls_cert = path_of(raw.web_tls_cert);
  args.web_tls_key = path_of(raw.web_tls_key);
  args.web_connect = raw.web_connect;
  args.no_web = raw.no_web;
  args.dev_auto_connect = raw.dev_auto_connect;
  args.web_hosts = path_of(raw.web_hosts);
  args.tailscale = path_of(raw.tailscale);

  // `help` has already returned, so at most one of these was parsed. With none of them `command`
  // stays empty. The main options are filled in either way.
  if (init_cert->parsed()) {
    args.command = InitCert{raw.init_cert_cert, raw.init_cert_key};
  } else if (live_upgrade->parsed()) {
    args.command =
        LiveUpgrade{path_of(raw.upgrade_state_dir), path_of(raw.upgrade_binary), raw.upgrade_check};
  } else if (identity->parsed()) {
    args.command = show->parsed()
                       ? Identity{{IdentityCommand::Kind::Show, path_of(raw.show_state_dir)}}
                       : Identity{{IdentityCommand::Kind::Reset, path_of(raw.reset_state_dir)}};
  }
  return {std::move(args), 0};
}

} // namespace terminal_host::daemon
