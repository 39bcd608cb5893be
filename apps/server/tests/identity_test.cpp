/*
 * Checks how a host learns its owners from signed grants. A grant is header.claims.signature, each
 * part in base64url; the helpers here build grants with Ed25519 keys made on the spot, so any part
 * can be made wrong and still be signed. GrantCheck calls verified() directly with a fixed time,
 * while Store goes through IdentityStore, which reads the real clock and keeps its state in
 * identity.json. The audience of a grant is the hash of the host's certificate, so the Store
 * fixture must make the certificate before any grant.
 */
#include "apps/server/terminal_host/identity/store.h"
#include "apps/server/terminal_host/identity/verified.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "apps/server/tests/support/fake_tools.h"
#include "client/tls/dev_cert.h"
#include "client/tls/pem.h"
#include "core/host/base64url.h"
#include "core/json/json.h"

namespace terminal_host::identity {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::host::base64url_encode;

// An Ed25519 signing key made for the test.
class SigningKey {
public:
  // The key is freed by EVP_PKEY_free through the unique_ptr, which also makes this class
  // impossible to copy.
  SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}
  std::string public_key() const {
    // A raw Ed25519 public key is 32 bytes. The length passed below is the room on the way in and
    // the number of bytes written on the way out.
    unsigned char raw[32];
    std::size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    return base64url_encode(std::span<const std::uint8_t>(raw, len));
  }
  std::string sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest is left null because Ed25519 does its own hashing; OpenSSL then takes the whole
    // message in a single EVP_DigestSign call.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    // Ed25519 signatures are 64 bytes, which base64url without padding turns into 86 characters;
    // the Boundaries test counts on that.
    unsigned char sig[64];
    std::size_t len = sizeof sig;
    EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char *>(message.data()),
                   message.size());
    return base64url_encode(std::span<const std::uint8_t>(sig, len));
  }

private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

struct GrantParts {
  std::string header_json = R"({"alg":"EdDSA","kid":"k1","typ":"JWT"})";
  std::string claims_json;
};

// Builds the claims as JSON text. Extending sub by one plain letter makes the text exactly one
// byte longer, which Boundaries uses to reach a given size.
std::string claims(std::string_view iss, std::string_view sub, std::string_view aud,
                   std::uint64_t exp) {
  std::string out;
  core::json::Writer w(out);
  w.begin_object();
  w.field("iss", iss);
  w.field("sub", sub);
  w.field("aud", aud);
  w.field("exp", exp);
  w.end_object();
  return out;
}

// Takes header and claims as raw text, so a test can sign JSON that is incomplete or no JSON at
// all. The signature covers the two encoded parts with the dot between them, not the JSON itself.
std::string make_grant(const SigningKey &key, std::string_view header_json,
                       std::string_view claims_json) {
  const std::string message = base64url_encode(header_json) + "." + base64url_encode(claims_json);
  return message + "." + key.sign(message);
}

// The moment at which GrantCheck verifies, in seconds, so expiry can be tested to the second
// without the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
// 64 characters, the length of a SHA-256 hash in hex, like the audience of a real certificate.
const std::string kAudience(64, 'a');
const std::string kIssuer = "https://accounts.example";
const std::string kHeader = R"({"alg":"EdDSA","kid":"k1","typ":"JWT"})";

class GrantCheck : public ::testing::Test {
protected:
  std::vector<GrantKey> keys() const {
    // The signing key is second on purpose: the choice must follow the grant's kid, not the
    // position. The first key belongs to another signer, who is known to the host but must not
    // pass for k1.
    return {{"k0", other.public_key()}, {"k1", key.public_key()}};
  }
  core::Result<std::string> check(const std::string &grant, std::uint64_t now = kNow) const {
    const auto k = keys();
    return verified(grant, kIssuer, k, kAudience, now);
  }
  std::string good(std::string_view sub = "user_42", std::uint64_t exp = kNow + 60) const {
    return make_grant(key, kHeader, claims(kIssuer, sub, kAudience, exp));
  }
  SigningKey key;
  SigningKey other;
};

TEST_F(GrantCheck, AcceptsAGrantSignedByATrustedKey) {
  EXPECT_EQ(check(good()).value(), "user_42");
  // Nothing is required after the prefix.
  EXPECT_EQ(check(good("user_")).value(), "user_");
}

TEST_F(GrantCheck, RefusalsInOrder) {
  const std::string valid = good();
  std::string bad_signature = valid;
  // Replaces one character by another valid one, so the signature still decodes but no longer
  // matches. The last character is avoided: 86 characters carry 516 bits for a signature of 512,
  // so it has four spare bits.
  bad_signature[bad_signature.size() - 5] =
      bad_signature[bad_signature.size() - 5] == 'A' ? 'B' : 'A';
  // Header and claims without the signature, so one dot too few.
  const std::string message = valid.substr(0, valid.rfind('.'));
  // Base64url is used without padding here; a padded part is refused even though the rest is
  // unchanged.
  const std::string padded_header =
      base64url_encode(kHeader) + "==." + valid.substr(valid.find('.') + 1);
  // The account alone is 4005 bytes, which takes the encoded grant past kMaxGrant.
  const std::string long_grant = make_grant(
      key, kHeader, claims(kIssuer, "user_" + std::string(4000, 'a'), kAudience, kNow + 60));
  // The cases follow the order of the checks: form and size, algorithm, key id, signature, content
  // of the claims, issuer, audience, expiry, account. Two cases carry "garbage" as claims and are
  // still refused for their header, which shows the claims are not read before the signature
  // stage. Grants with bad claims are properly signed, so they do get that far.
  struct Case {
    std::string grant;
    std::string refusal;
  } cases[] = {
      {long_grant, "malformed grant"},
      {valid + ".x", "malformed grant"},
      {message, "malformed grant"},
      {padded_header, "malformed grant"},
      {"!!!." + valid.substr(valid.find('.') + 1), "malformed grant"},
      {make_grant(key, R"({"alg":"EdDSA"})", claims(kIssuer, "user_1", kAudience, kNow)),
       "malformed grant"},
      {make_grant(key, R"({"alg":"eddsa","kid":"k1"})", "garbage"), "unsupported grant signature"},
      {make_grant(key, R"({"alg":"EdDSA","kid":"k9"})", "garbage"),
       "signed with a key this host does not trust; enroll it again from a device that has its "
       "token"},
      {bad_signature, "the grant's signature is wrong"},
      {make_grant(other, kHeader, claims(kIssuer, "user_1", kAudience, kNow + 60)),
       "the grant's signature is wrong"},
      {message + ".@@", "malformed grant"},
      {make_grant(key, kHeader, "not json"), "malformed grant"},
      {make_grant(key, kHeader, R"({"iss":"x","sub":"user_1","aud":"a","exp":"5"})"),
       "malformed grant"},
      {make_grant(key, kHeader, R"({"iss":"x","sub":"user_1","aud":"a","exp":-5})"),
       "malformed grant"},
      {make_grant(key, kHeader, claims("https://other", "user_1", kAudience, kNow + 60)),
       "the grant comes from another issuer"},
      {make_grant(key, kHeader, claims(kIssuer, "user_1", std::string(64, 'b'), kNow + 60)),
       "the grant is for another host"},
      {good("user_42", kNow - 90), "the grant expired, or this host's clock is wrong"},
      {good("User_42"), "the grant names no account"},
      {good("user_4-2"), "the grant names no account"},
      {good("user_" + std::string(124, 'a')), "the grant names no account"},
  };
  // Only the first 80 characters of a grant are printed, since one of them is thousands long.
  for (const auto &c : cases) {
    auto result = check(c.grant);
    ASSERT_FALSE(result.ok()) << c.refusal << " " << c.grant.substr(0, 80);
    EXPECT_EQ(result.error().message(), c.refusal) << c.grant.substr(0, 80);
  }
}

TEST_F(GrantCheck, Boundaries) {
  // A grant is still taken up to 89 seconds after its expiry; at 90, in the test above, it is
  // refused.
  EXPECT_TRUE(check(good("user_42", kNow - 89)).ok());
  // The largest expiry must not overflow when the tolerance is added: wrapped around, it would
  // become 89 and look long expired.
  EXPECT_TRUE(check(good("user_42", std::numeric_limits<std::uint64_t>::max())).ok());
  // 5 + 123 = 128 bytes, the longest account accepted.
  EXPECT_TRUE(check(good("user_" + std::string(123, 'a'))).ok());
  // A grant of exactly 4096 bytes is checked normally; one byte more is not. Base64url never
  // ends a part on a length of 4k+1, so the header's padding key tunes the total.
  for (const std::size_t size : {kMaxGrant, kMaxGrant + 1}) {
    std::string grant;
    // Tries up to three padding letters in the header until some claims length hits the size. For
    // 4096 with no letter, the 35-byte header encodes to 47, the fixed part is 47 + 2 + 86 = 135,
    // and the 3961 left over is of the form 4k+1, so nothing fits. With one letter the fixed part
    // is 136, and 2970 bytes of claims encode to the 3960 needed.
    for (std::size_t pad = 0; pad < 4 && grant.empty(); ++pad) {
      const std::string header =
          R"({"alg":"EdDSA","kid":"k1","pad":")" + std::string(pad, 'p') + R"("})";
      const std::size_t fixed = base64url_encode(header).size() + 2 + 86; // dots, signature
      // Start just short of the claims length that encodes to the rest.
      const std::size_t empty = claims(kIssuer, "", kAudience, kNow + 60).size();
      // Three bytes give four characters, so this turns the remaining characters back into bytes,
      // takes off the claims without an account, and four more to begin below the target. With
      // 3960 characters left the claims start at 2966 bytes and fit after four more letters.
      const std::size_t start = (size - fixed) * 3 / 4 - empty - 4;
      for (std::string sub = "user_" + std::string(start - 5, 'a'); sub.size() < size; sub += 'a') {
        const std::string body = claims(kIssuer, sub, kAudience, kNow + 60);
        const std::size_t total = fixed + base64url_encode(body).size();
        // The length only grows with the account, so past the target this header can't hit it any
        // more.
        if (total > size) break;
        if (total == size) grant = make_grant(key, header, body);
      }
    }
    // If no combination fits, grant is still empty and the test stops here instead of checking the
    // wrong size.
    ASSERT_EQ(grant.size(), size);
    // Over 128 bytes, the account is refused: only after every other check passed.
    EXPECT_EQ(check(grant).error().message(),
              size == kMaxGrant ? "the grant names no account" : "malformed grant");
  }
  // An unusable trusted key.
  const std::vector<GrantKey> broken{{"k1", "not base64url!"}};
  EXPECT_EQ(verified(good(), kIssuer, broken, kAudience, kNow).error().message(),
            "unusable signing key");
}

TEST(Account, Rule) {
  EXPECT_TRUE(account("user_"));
  EXPECT_TRUE(account("user_AZaz09_"));
  // The underscore belongs to the prefix; after it only letters, digits and underscores may
  // follow.
  EXPECT_FALSE(account("user"));
  EXPECT_FALSE(account("user_a.b"));
  // 129 bytes in all, one over the limit; the next line is exactly 128.
  EXPECT_FALSE(account("user_" + std::string(124, 'x')));
  EXPECT_TRUE(account("user_" + std::string(123, 'x')));
}

// Computes the expected audience on its own, as lowercase hex, so that audience_of isn't compared
// with itself.
std::string sha256_hex(const tls::Der &der) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), d);
  std::string out;
  for (unsigned char b : d)
    out += fmt::format("{:02x}", b);
  return out;
}

TEST(Audience, FirstCertificateOfThePemFile) {
  host_test::FakeTools dir;
  const fs::path cert = dir.folder() / "a.pem";
  const fs::path key = dir.folder() / "a.key";
  ASSERT_TRUE(tls::init_dev_cert(cert, key).ok());
  ASSERT_TRUE(tls::init_dev_cert(dir.folder() / "b.pem", dir.folder() / "b.key").ok());
  const auto read = [](const fs::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string first = read(cert);
  auto section = tls::pem::Reader(first).next();
  // The hash is taken over the decoded certificate, not over its PEM text.
  const std::string expected = sha256_hex(section.value()->der);
  EXPECT_EQ(audience_of(cert).value(), expected);
  // A key before the certificate is skipped; a second certificate does not count.
  std::ofstream(dir.folder() / "mixed.pem") << read(key) << first << read(dir.folder() / "b.pem");
  EXPECT_EQ(audience_of(dir.folder() / "mixed.pem").value(), expected);
  // A readable file without a certificate and a missing file are told apart by their messages.
  EXPECT_EQ(audience_of(key).error().message(), "the certificate file holds no certificate");
  EXPECT_EQ(audience_of(dir.folder() / "missing.pem").error().message(),
            "read certificate " + (dir.folder() / "missing.pem").string());
}

class Store : public ::testing::Test {
protected:
  // The ASSERT macros return from the function, which a constructor doesn't allow, hence SetUp.
  void SetUp() override {
    ASSERT_TRUE(tls::init_dev_cert(cert(), dir.folder() / "localhost.key").ok());
    // Taken from the same certificate that open() hands to the store, so the grants made here are
    // meant for this host.
    audience = audience_of(cert()).value();
  }
  fs::path cert() const { return dir.folder() / "localhost.pem"; }
  fs::path file() const { return dir.folder() / "identity.json"; }
  // Each call makes a new store that reads the file again, so a second call shows what was really
  // written to disk.
  std::shared_ptr<IdentityStore> open() {
    return IdentityStore::open(file(), cert(), pool.get_executor()).value();
  }
  // Uses the real time, ten minutes ahead, because the store is given no time by its caller.
  Grant grant_for(std::string_view sub, std::string_view issuer = kIssuer) const {
    return Grant{make_grant(key, kHeader, claims(issuer, sub, audience, now_seconds() + 600))};
  }
  std::vector<GrantKey> keys() const { return {{"k1", key.public_key()}}; }
  std::string file_text() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  host_test::FakeTools dir;
  // Declared after dir and so destroyed before it: the pool's thread is joined while dir still
  // exists.
  asio::thread_pool pool{1};
  SigningKey key;
  std::string audience;
};

TEST_F(Store, EnrollsThenVerifiesOwners) {
  auto store = open();
  EXPECT_EQ(store->verify_now(grant_for("user_1")).error().message(),
            "this host is not enrolled to an account");
  // The coroutine form, which uses the pool given to open(); the calls ending in _now do the same
  // work on the calling thread.
  auto enrolled = host_test::run_on_loop(store->enroll(kIssuer, keys(), grant_for("user_1")));
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().joined();
  EXPECT_EQ(*enrolled, (HostIdentity{{"user_1"}, {"k1"}}));
  // Pins the file byte for byte, with its indentation, field order and missing final newline.
  // Files already on disk have this form, so a change here concerns enrolled hosts as well.
  EXPECT_EQ(file_text(), "{\n  \"issuer\": \"" + kIssuer +
                             "\",\n  \"keys\": [\n    {\n      \"kid\": \"k1\",\n"
                             "      \"public_key\": \"" +
                             key.public_key() +
                             "\"\n    }\n  ],\n  \"owners\": [\n"
                             "    \"user_1\"\n  ]\n}");
  EXPECT_EQ(host_test::run_on_loop(store->verify(grant_for("user_1"))).value(), "user_1");
  // The finished tasks hold no reference to the store, nor dropped one too many.
  EXPECT_EQ(store.use_count(), 1);
  // The grant itself is valid; it is the account that is not on the list of owners.
  EXPECT_EQ(store->verify_now(grant_for("user_2")).error().message(),
            "this account does not own this host");
  // A second account of the same issuer joins; the first stays first.
  ASSERT_TRUE(store->enroll_now(kIssuer, keys(), grant_for("user_2")).ok());
  EXPECT_EQ(store->first_owner(), "user_1");
  // Reopened from the file, the same identity.
  EXPECT_EQ(open()->advertise(), (HostIdentity{{"user_1", "user_2"}, {"k1"}}));
  // Another issuer leaves its account the only owner.
  ASSERT_TRUE(
      store->enroll_now("https://other", keys(), grant_for("user_3", "https://other")).ok());
  // The two owners under the earlier issuer are gone: accounts of different issuers are never
  // mixed.
  EXPECT_EQ(store->advertise().owners, (std::vector<std::string>{"user_3"}));
}

TEST_F(Store, RefusedEnrollmentsChangeNothing) {
  auto store = open();
  ASSERT_TRUE(store->enroll_now(kIssuer, keys(), grant_for("user_0")).ok());
  const std::string before = file_text();
  // One key repeated is enough, since only the number counts: nine are refused here and eight
  // accepted at the end.
  std::vector<GrantKey> nine(9, keys()[0]);
  std::vector<GrantKey> eight(8, keys()[0]);
  // Well-formed base64url, but 31 bytes are one short of an Ed25519 key.
  std::vector<GrantKey> short_key{{"k1", base64url_encode(std::string(31, 'k'))}};
  // 257 characters are one too many; 256 are accepted at the end of the test.
  EXPECT_EQ(store->enroll_now(std::string(257, 'i'), keys(), grant_for("user_1")).error().message(),
            "unusable enrollment");
  EXPECT_EQ(store->enroll_now("", keys(), grant_for("user_1")).error().message(),
            "unusable enrollment");
  EXPECT_EQ(store->enroll_now(kIssuer, nine, grant_for("user_1")).error().message(),
            "unusable enrollment");
  EXPECT_EQ(store->enroll_now(kIssuer, {}, grant_for("user_1")).error().message(),
            "unusable enrollment");
  EXPECT_EQ(store->enroll_now(kIssuer, short_key, grant_for("user_1")).error().message(),
            "unusable enrollment");
  // Issuer and keys are fine here, so the refusal comes from checking the grant.
  EXPECT_EQ(store->enroll_now(kIssuer, keys(), Grant{"a.b.c"}).error().message(),
            "malformed grant");
  // After six refusals the file is still the same, byte for byte.
  EXPECT_EQ(file_text(), before);
  const std::string issuer256(256, 'i');
  EXPECT_TRUE(store->enroll_now(issuer256, eight, grant_for("user_1", issuer256)).ok());
}

TEST_F(Store, SixteenOwnersAtMost) {
  auto store = open();
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(store->enroll_now(kIssuer, keys(), grant_for(fmt::format("user_{}", i))).ok()) << i;
  }
  const std::string full = file_text();
  // user_0 to user_15 fill the list, so this is the seventeenth account.
  EXPECT_EQ(store->enroll_now(kIssuer, keys(), grant_for("user_16")).error().message(),
            "this host already has 16 owners");
  EXPECT_EQ(file_text(), full);
  // An existing owner may enroll again.
  EXPECT_TRUE(store->enroll_now(kIssuer, keys(), grant_for("user_3")).ok());
}

TEST_F(Store, OpensBadFilesAsNotEnrolled) {
  // Each text is unusable in its own way: no fields, JSON cut short, a key without its public
  // part, an array in place of an object, and a field given twice.
  const std::pair<std::string, bool> files[] = {
      {"{}", true},
      {"[", true},
      {R"({"keys":[{"kid":"k"}]})", true},
      {R"(["i"])", true},
      {R"({"owners":["a"],"owners":[]})", true},
  };
  for (const auto &[text, _] : files) {
    std::ofstream(file()) << text;
    // Opening must still succeed, since value() is called on its result; a bad file only means
    // that no identity is loaded.
    EXPECT_EQ(open()->advertise(), HostIdentity{}) << text;
  }
  fs::remove(file());
  EXPECT_EQ(open()->advertise(), HostIdentity{});
}

TEST_F(Store, RemovedFileEndsTheEnrollmentAtTheNextVerify) {
  auto store = open();
  ASSERT_TRUE(store->enroll_now(kIssuer, keys(), grant_for("user_1")).ok());
  // Works on the folder and not through the store, as a separate command would. True says there
  // was a file to remove.
  EXPECT_EQ(reset(dir.folder()).value(), true);
  EXPECT_EQ(store->advertise().owners.size(), 1u); // until a verify looks
  EXPECT_EQ(store->verify_now(grant_for("user_1")).error().message(),
            "this host is not enrolled to an account");
  // The failed verify has also cleared the identity held in memory.
  EXPECT_EQ(store->advertise(), HostIdentity{});
  // With nothing left to remove, reset still succeeds but answers false.
  EXPECT_EQ(reset(dir.folder()).value(), false);
}

TEST_F(Store, UnreadableFileIsNotForgotten) {
  auto store = open();
  ASSERT_TRUE(store->enroll_now(kIssuer, keys(), grant_for("user_1")).ok());
  // A link to itself cannot be looked up (ELOOP), whatever the privileges, but it is not gone:
  // the store keeps its identity.
  fs::remove(file());
  fs::create_symlink(file(), file());
  // The counterpart of the removed file above: only a file that is certainly gone ends the
  // enrollment, while a failed lookup leaves the identity in use.
  EXPECT_EQ(store->verify_now(grant_for("user_1")).value(), "user_1");
  EXPECT_EQ(store->advertise().owners, (std::vector<std::string>{"user_1"}));
}

TEST_F(Store, ShowAndReset) {
  EXPECT_EQ(show(dir.folder()).value(), "This host is not enrolled to an account.");
  auto store = open();
  // One public key under two ids is enough, as show prints just the ids.
  const std::vector<GrantKey> two{{"k1", key.public_key()}, {"k2", key.public_key()}};
  ASSERT_TRUE(store->enroll_now(kIssuer, two, grant_for("user_1")).ok());
  EXPECT_EQ(show(dir.folder()).value(),
            "Issuer: " + kIssuer + "\nTrusted keys: k1, k2\nOwners: user_1");
  std::ofstream(file()) << "[";
  // Here a damaged file is an error, whereas open() treats the same text as not enrolled.
  EXPECT_EQ(show(dir.folder()).error().message(), "read the host's identity file");
}

} // namespace
} // namespace terminal_host::identity
