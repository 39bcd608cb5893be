// The account file's reading and writing rules, saved hosts, login sessions and the cookie.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "apps/server/gateway/tests/support/gateway_fixture.h"
#include "apps/server/gateway/web_account/password.h"
#include "apps/server/gateway/web_account/web_account.h"
#include "client/tls/dev_cert.h"
#include "core/storage/file_io.h"

namespace gateway::test {
namespace {

namespace fs = std::filesystem;
using web_account::AccountData;
using web_account::RemoteHostInput;
using web_account::SavedRemoteHost;
using web_account::WebAccount;

const std::string kHostToken(64, 'c');

struct Folder {
  TempFolder temp;
  fs::path account = temp.path() / "web.json";
  std::string pem;

  Folder() {
    EXPECT_TRUE(tls::init_dev_cert(temp.path() / "d.pem", temp.path() / "d.key"));
    pem = *storage::read_file(temp.path() / "d.pem");
  }
  SavedRemoteHost host(std::string id) const {
    return {
        id,          "Label " + id, *terminal_host::daemon::parse_socket_address("127.0.0.1:9443"),
        "localhost", pem,           kHostToken};
  }
  void write(std::string_view text) const { std::ofstream(account) << text; }
};

std::string load_error(const Folder &folder) {
  auto loaded = WebAccount::load(folder.account, {});
  return loaded ? "" : loaded.error().joined();
}

TEST(WebAccount, ReadsTheFileByItsRules) {
  Folder folder;
  struct Case {
    std::string text;
    std::string error; // the start of the joined chain; "" loads
  };
  const Case cases[] = {
      {R"({"version":1,"username":"u","password":"p","connections":[],"extra":1})", ""},
      {R"([1,"u","p",[]])", ""},
      {R"({"version":2,"username":"u","password":"p","connections":[]})",
       "unsupported web account version"},
      {R"({"version":-1,"username":"u","password":"p","connections":[]})", "read web account: "},
      {R"({"version":70000,"username":"u","password":"p","connections":[]})", "read web account: "},
      {R"({"version":1,"username":"u","connections":[]})",
       "read web account: missing field `password`"},
      {R"({"version":1,"username":"u","password":"p","connections":[]} x)", "read web account: "},
      {R"({"version":1,"username":"u","password":"pbkdf2-sha256$1$00$00","connections":[]})",
       "the web account's password digest cannot be read"},
  };
  for (const Case &c : cases) {
    folder.write(c.text);
    const std::string error = load_error(folder);
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << " gave " << error;
    EXPECT_EQ(error.empty(), c.error.empty()) << c.text;
  }
  EXPECT_TRUE(fs::is_directory(folder.temp.path() / "web.certificates"));
}

TEST(WebAccount, ChecksSavedHostsAsAWholeList) {
  Folder folder;
  const auto with = [&](auto change) {
    std::vector<SavedRemoteHost> hosts{folder.host("a")};
    change(hosts);
    auto targets = web_account::build_targets(folder.account, hosts);
    return targets ? std::string() : targets.error().message();
  };
  struct Case {
    std::function<void(std::vector<SavedRemoteHost> &)> change;
    std::string message;
  };
  const std::string three_byte_char = "\xe2\x80\xba";
  std::string label_120;
  for (int i = 0; i < 120; ++i)
    label_120 += three_byte_char;
  const Case cases[] = {
      {[&](auto &h) { h.resize(17, folder.host("x")); },
       "An account supports up to 16 remote hosts."},
      {[](auto &h) { h[0].id = "has space"; }, "Invalid remote host ID."},
      {[](auto &h) { h[0].id = std::string(65, 'a'); }, "Invalid remote host ID."},
      {[&](auto &h) { h[0].label = label_120; }, ""},
      {[&](auto &h) { h[0].label = label_120 + "x"; },
       "A remote host name is required (up to 120 characters)."},
      {[](auto &h) { h[0].server_name.clear(); }, "A server name is required."},
      {[](auto &h) { h[0].auth_token[0] = 'C'; }, "Invalid daemon token."},
      {[&](auto &h) {
         h[0].certificate_pem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
       },
       "A PEM daemon certificate is required."},
      {[&](auto &h) {
         h[0].certificate_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
       },
       "Invalid daemon certificate."},
      {[&](auto &h) { h.push_back(folder.host("a")); }, "Duplicate remote host ID."},
  };
  for (const Case &c : cases)
    EXPECT_EQ(with(c.change), c.message) << c.message;

  // Equal PEM texts share one file, named by their hash.
  auto targets = web_account::build_targets(folder.account, {folder.host("a"), folder.host("b")});
  ASSERT_TRUE(targets);
  EXPECT_EQ(targets->at("a").trust_cert, targets->at("b").trust_cert);
  EXPECT_EQ(targets->at("a").trust_cert.filename().string(),
            web_account::certificate_file_name(folder.pem));
  EXPECT_EQ(*storage::read_file(targets->at("a").trust_cert), folder.pem);
}

TEST(WebAccount, CertificateFilesAreNamedBySipHash13) {
  // SipHash-1-3 with zero keys over the text and a 0xFF byte, written as the 64-bit value.
  EXPECT_EQ(web_account::certificate_file_name(""), "30406ea523c53def.pem");
  EXPECT_EQ(web_account::certificate_file_name("hello world"), "7161eb5598bec7cf.pem");
}

TEST(WebAccount, SavesEditsAndRemovesHostsThroughTheFile) {
  Folder folder;
  auto account = WebAccount::load(folder.account, {folder.host("a")});
  ASSERT_TRUE(account);
  WebAccount &store = **account;
  const auto server = *terminal_host::daemon::parse_socket_address("[::1]:1");

  auto refused = store.save_remote_host({"new", "New", server, "n", std::nullopt, kHostToken});
  EXPECT_EQ(refused.error().message(), "A daemon certificate is required.");
  refused = store.save_remote_host({"new", "New", server, "n", "   ", std::nullopt});
  EXPECT_EQ(refused.error().message(), "A daemon certificate is required.");
  refused = store.save_remote_host({"new", "New", server, "n", folder.pem, std::nullopt});
  EXPECT_EQ(refused.error().message(), "A daemon token is required.");
  refused = store.save_remote_host({"a", "A", server, "n", std::nullopt, ""});
  EXPECT_EQ(refused.error().message(), "Invalid daemon token.");
  refused = store.save_remote_host({"a", "   ", server, "n", std::nullopt, std::nullopt});
  EXPECT_EQ(refused.error().message(), "A remote host name is required (up to 120 characters).");

  ASSERT_TRUE(store.save_remote_host({"b", "B", server, "n", folder.pem, kHostToken}));
  ASSERT_TRUE(
      store.save_remote_host({"a", " Renamed ", server, " m ", std::nullopt, std::nullopt}));
  const auto hosts = store.remote_hosts();
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].id, "a");
  EXPECT_EQ(hosts[0].label, "Renamed");
  EXPECT_EQ(hosts[0].server_name, "m");
  EXPECT_EQ(store.target(std::nullopt)->config.auth_token, kHostToken);
  EXPECT_EQ(store.target(std::string_view("a"))->host, (web_account::HostInfo{"a", "Renamed"}));

  // The file holds what memory holds, and reloads to the same list.
  auto reloaded = WebAccount::load(folder.account, {});
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->remote_hosts().size(), 2u);
  EXPECT_EQ((*reloaded)->remote_hosts()[0].label, "Renamed");
  EXPECT_NE(storage::read_file(folder.account)->find("\"server\": \"[::1]:1\""), std::string::npos);

  ASSERT_TRUE(store.remove_remote_host("a"));
  ASSERT_TRUE(store.remove_remote_host("unknown"));
  EXPECT_FALSE(store.target(std::string_view("a")));
  EXPECT_EQ(store.target(std::nullopt)->config.server_name, "n");
}

TEST(WebAccount, AFailedWriteChangesNothing) {
  Folder folder;
  auto account = WebAccount::load(folder.account, {});
  ASSERT_TRUE(account);
  // The file's place is taken by a folder with content: the rename cannot replace it.
  fs::remove(folder.account);
  fs::create_directories(folder.account / "blocked");
  const auto server = *terminal_host::daemon::parse_socket_address("127.0.0.1:1");
  auto saved = (*account)->save_remote_host({"x", "X", server, "n", folder.pem, kHostToken});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "save browser account");
  EXPECT_TRUE((*account)->remote_hosts().empty());
  EXPECT_FALSE((*account)->target(std::nullopt));
}

// A link put where the account file or a certificate file goes is never written through: the
// account file's link is replaced by a private file, a certificate's link refuses the save.
TEST(WebAccount, NeverWritesThroughALink) {
  Folder folder;
  const fs::path victim = folder.temp.path() / "victim";
  std::ofstream(victim) << "untouched";
  auto account = WebAccount::load(folder.account, {});
  ASSERT_TRUE(account);
  const auto server = *terminal_host::daemon::parse_socket_address("127.0.0.1:1");

  fs::remove(folder.account);
  fs::create_symlink(victim, folder.account);
  ASSERT_TRUE((*account)->save_remote_host({"a", "A", server, "n", folder.pem, kHostToken}));
  EXPECT_EQ(*storage::read_file(victim), "untouched");
  EXPECT_FALSE(fs::is_symlink(folder.account));
  EXPECT_EQ(mode_of(folder.account), 0600u);

  std::string other_pem;
  {
    TempFolder other;
    ASSERT_TRUE(tls::init_dev_cert(other.path() / "o.pem", other.path() / "o.key"));
    other_pem = *storage::read_file(other.path() / "o.pem");
  }
  const fs::path certificate = web_account::certificates_folder(folder.account) /
                               web_account::certificate_file_name(other_pem);
  fs::create_symlink(victim, certificate);
  EXPECT_FALSE((*account)->save_remote_host({"b", "B", server, "n", other_pem, kHostToken}));
  EXPECT_EQ(*storage::read_file(victim), "untouched");
  EXPECT_EQ((*account)->remote_hosts().size(), 1u);
}

TEST(WebAccount, ASeedThatFailsLeavesNoAccountFile) {
  Folder folder;
  SavedRemoteHost bad = folder.host("bad id");
  auto account = WebAccount::load(folder.account, {bad});
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().message(), "Invalid remote host ID.");
  EXPECT_FALSE(fs::exists(folder.account));
}

TEST(WebAccount, KeepsOnlyASaltedDigestOfThePassword) {
  using web_account::is_password_hash;
  using web_account::password_matches;
  const std::string digest = *web_account::hash_password("qelto");
  EXPECT_TRUE(is_password_hash(digest)) << digest;
  EXPECT_NE(*web_account::hash_password("qelto"), digest) << "a fresh salt each time";
  EXPECT_TRUE(password_matches(digest, "qelto"));
  for (const std::string &wrong : {std::string(), std::string("qelto "), std::string("Qelto"),
                                   std::string("qelt"), std::string("qelto\0", 6)}) {
    EXPECT_FALSE(password_matches(digest, wrong)) << wrong;
  }
  EXPECT_FALSE(web_account::hash_password(std::string("pw\0", 3)));

  // Stored texts that are not digests this program wrote match nothing, the empty password
  // included: the scheme, iteration count, salt and digest are each checked.
  const std::size_t salt_at = digest.find('$', 14) + 1;
  const std::size_t digest_at = digest.find('$', salt_at) + 1;
  const std::string salt = digest.substr(salt_at, digest_at - salt_at - 1);
  const std::string hash = digest.substr(digest_at);
  std::string upper_salt = salt;
  for (char &c : upper_salt)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string hostile[] = {
      "",
      "qelto",
      "pbkdf2-sha256$",
      "pbkdf2-sha256$600000$" + salt,
      "pbkdf2-sha512$600000$" + salt + "$" + hash,
      "pbkdf2-sha256$0$" + salt + "$" + hash,
      "pbkdf2-sha256$0600000$" + salt + "$" + hash,
      "pbkdf2-sha256$-1$" + salt + "$" + hash,
      "pbkdf2-sha256$10000001$" + salt + "$" + hash,
      "pbkdf2-sha256$4294967296$" + salt + "$" + hash,
      "pbkdf2-sha256$600000$" + upper_salt + "$" + hash,
      "pbkdf2-sha256$600000$" + salt.substr(2) + "$" + hash,
      "pbkdf2-sha256$600000$" + salt + "$" + hash.substr(2),
      "pbkdf2-sha256$600000$" + salt + "$" + hash + "$",
      "pbkdf2-sha256$600000$" + salt + "$" + hash.substr(0, 62) + "zz",
  };
  for (const std::string &stored : hostile) {
    EXPECT_FALSE(is_password_hash(stored)) << stored;
    EXPECT_FALSE(password_matches(stored, "")) << stored;
    EXPECT_FALSE(password_matches(stored, "qelto")) << stored;
  }
}

TEST(WebAccount, APasswordWrittenByHandIsReplacedByItsDigest) {
  Folder folder;
  folder.write(R"({"version":1,"username":"u","password":"hand written","connections":[]})");
  auto account = WebAccount::load(folder.account, {});
  ASSERT_TRUE(account) << account.error().report();
  EXPECT_TRUE((*account)->login("u", "hand written"));
  EXPECT_FALSE((*account)->login("u", "hand"));
  const std::string text = *storage::read_file(folder.account);
  EXPECT_EQ(text.find("hand written"), std::string::npos) << text;
  const auto data = core::json::parse<AccountData>(text);
  ASSERT_TRUE(data);
  EXPECT_TRUE(web_account::is_password_hash(data->password)) << text;
  EXPECT_EQ(mode_of(folder.account), 0600u);

  // Read again, the digest is kept as it is.
  auto again = WebAccount::load(folder.account, {});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->login("u", "hand written"));
  EXPECT_EQ(*storage::read_file(folder.account), text);
}

TEST(LoginSessions, EndAtLogoutAfterThirtyDaysAndBeyondSixtyFour) {
  Folder folder;
  auto account = WebAccount::load(folder.account, {});
  ASSERT_TRUE(account);
  WebAccount &store = **account;
  auto now = std::chrono::steady_clock::now();
  store.use_clock([&] { return now; });

  EXPECT_EQ(store.login("qelto", "qelto ").error().message(), "Incorrect username or password.");
  EXPECT_FALSE(store.login("Qelto", "qelto"));
  const std::string first = *store.login("qelto", "qelto");
  EXPECT_EQ(first.size(), 64u);
  const auto cancel = *store.session(first);
  // Those who rely on the session learn when it expires, and are cancelled with it.
  const auto live = store.live_session(first);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->expires, now + web_account::kSessionLifetime);
  EXPECT_EQ(live->cancel, cancel);
  EXPECT_EQ(store.session_user(first), "qelto");
  const std::string named = *store.open_session("someone@example.com");
  EXPECT_EQ(store.session_user(named), "someone@example.com");

  now += web_account::kSessionLifetime - std::chrono::seconds(1);
  EXPECT_TRUE(store.session(first));
  now += std::chrono::seconds(1);
  EXPECT_FALSE(store.session(first));
  EXPECT_TRUE(cancel.is_cancelled());

  std::vector<std::string> tokens;
  for (std::size_t i = 0; i < web_account::kMaxLoginSessions + 1; ++i) {
    now += std::chrono::seconds(1);
    tokens.push_back(*store.open_session(std::nullopt));
  }
  EXPECT_FALSE(store.session(tokens.front()));
  EXPECT_TRUE(store.session(tokens[1]));
  EXPECT_TRUE(store.session(tokens.back()));

  store.logout(tokens.back());
  store.logout("unknown");
  EXPECT_FALSE(store.session(tokens.back()));
  EXPECT_FALSE(store.session_user(tokens.back()));
}

TEST(LoginSessions, BrowserAuthOfTheGatewayToken) {
  const auto auth = web_account::BrowserAuth::token(kToken);
  EXPECT_TRUE(auth.authenticate(kToken));
  for (const std::string &presented :
       {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a'), std::string()}) {
    auto refused = auth.authenticate(presented);
    ASSERT_FALSE(refused) << presented;
    EXPECT_EQ(refused.error().message(), "authentication failed");
  }
}

TEST(LoginSessions, TheCookieIsReadStrictly) {
  const std::string upper(64, 'E');
  const std::string lower(64, 'e');
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"theme=dark; calloverdine_session=abc; calloverdine_session=" + upper, lower},
      {"Calloverdine_session=" + lower, std::nullopt},
      {"calloverdine_session =" + lower, std::nullopt},
      {"calloverdine_session= " + lower + " ", lower},
      {"x=\xc3\xa9; calloverdine_session=" + lower, std::nullopt},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(web_account::cookie_token(c.header), c.token) << c.header.value_or("(none)");
  }
  EXPECT_EQ(web_account::session_cookie(lower, false),
            "calloverdine_session=" + lower + "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000");
  EXPECT_TRUE(web_account::session_cookie(lower, true).ends_with("Max-Age=2592000; Secure"));
}

} // namespace
} // namespace gateway::test
