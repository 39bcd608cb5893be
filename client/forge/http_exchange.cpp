/*
 * Sets up a libcurl easy handle from a Call, runs it, and sorts the end into a reply, a body over
 * the limit, or an error text. While the transfer runs, libcurl hands header lines and body pieces
 * to two callbacks, which gather them in one Receiving owned by exchange. Calls that name an Agent
 * also use its curl share, whose data the global mutexes guard between threads. The global set-up
 * of libcurl runs before a handle or share is made, whichever comes first.
 */
#include "client/forge/http_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

#include "core/text/fit_text.h"

namespace forge::http {
namespace {

// Both the Agent constructor and exchange come through here; call_once runs the set-up in one
// thread and makes others wait until it is done.
void initialise_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One mutex per kind of data the agent shares between threads.
std::array<std::mutex, CURL_LOCK_DATA_LAST> g_share_locks;

// The access mode is ignored, so readers exclude each other too. The unlock callback is not told
// the mode, which a plain mutex has no need to know.
void lock_share(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_share_locks[static_cast<std::size_t>(data)].lock();
}
void unlock_share(CURL*, curl_lock_data data, void*) {
  g_share_locks[static_cast<std::size_t>(data)].unlock();
}

// What both callbacks write during one exchange. The too_large flag records why on_body stopped,
// since libcurl reports just a failed write.
struct Receiving {
  std::size_t limit = 0;
  bool too_large = false;
  Reply reply;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  // A body of exactly the limit passes: with a limit of 10 and 8 bytes held, 2 more are taken and
  // 3 more stop the transfer. A limit of 0 refuses any body that is not empty.
  if (r->reply.body.size() + n > r->limit) {
    r->too_large = true;
    return 0; // stops the transfer
  }
  r->reply.body.append(data, n);
  return n;
}

// Called with one whole header line at a time, not NUL-terminated. "X-RateLimit-Remaining: 42" is
// stored as "x-ratelimit-remaining" and "42"; the lower case is what Reply::header relies on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Receiving*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    r->reply.headers.clear(); // a new reply begins (an interim one, or after a redirect)
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  const auto colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over; returning anything but n
  // would abort the transfer.
  if (colon == std::string_view::npos) return n;
  std::string name(line.substr(0, colon));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
    value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
    value.remove_suffix(1);
  r->reply.headers.emplace_back(std::move(name), std::string(value));
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

Agent::Agent() {
  initialise_once();
  CURLSH* share = curl_share_init();
  // The lock callbacks are needed because exchanges on several threads may use the share at once.
  // Cookies are not among the kinds shared below.
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = share;
}

Agent& Agent::shared() {
  static Agent* agent = new Agent(); // lives to the end of the process, like its connections
  return *agent;
}

// The view points into this reply's headers and is valid only while they stay unchanged. The name
// is compared exactly, so one with capitals finds nothing.
std::optional<std::string_view> Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

Outcome exchange(const Call& call) {
  initialise_once();
  Outcome outcome;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    outcome.error = "the HTTP client could not start";
    return outcome;
  }
  CURL* c = easy.get();
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& h : call.headers) {
    // On failure the old list is untouched and still owned by headers. On success the result is
    // usually the same first node, so ownership is released before the reset, which would
    // otherwise free the list just extended.
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (grown == nullptr) {
      outcome.error = "the HTTP client could not start";
      return outcome;
    }
    (void)headers.release();
    headers.reset(grown);
  }
  // libcurl adds "Expect: 100-continue" to larger bodies; the APIs answer without it.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  Receiving receiving;
  receiving.limit = call.body_limit;
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(call.time_limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, call.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, call.follow_redirects ? 10L : 0L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &receiving);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &receiving);
  if (call.agent != nullptr) curl_easy_setopt(c, CURLOPT_SHARE, call.agent->handle());
  if (call.bearer) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BEARER);
    curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, call.bearer->c_str());
  }
  // Declared out here because libcurl does not copy the POSTFIELDS data: the bytes must last until
  // the transfer has ended.
  const std::string empty;
  if (call.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    const std::string& body = call.body ? *call.body : empty;
    // The explicit size stops libcurl from measuring the body with strlen, so a NUL byte does not
    // cut it short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    // POSTFIELDS has already made this a POST with a body; for PUT and PATCH only the verb is
    // replaced. libcurl copies this string, so the temporary may go.
    if (call.method != "POST") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, std::string(call.method).c_str());
    }
  }
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the result code, because stopping in on_body also makes the transfer fail and
  // would otherwise be reported as a plain error.
  if (receiving.too_large) {
    outcome.too_large = true;
    outcome.answered = status != 0;
    outcome.status = static_cast<std::uint16_t>(status);
    return outcome;
  }
  if (code != CURLE_OK) {
    // The buffer starts out empty, so an empty one means libcurl wrote no detail and its general
    // text for the code is used.
    outcome.error = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
    // A timeout halfway through the body of a 200 reply gives answered true and status 200, while
    // reply stays empty.
    outcome.answered = status != 0;
    outcome.status = static_cast<std::uint16_t>(status);
    return outcome;
  }
  receiving.reply.status = static_cast<std::uint16_t>(status);
  outcome.reply = std::move(receiving.reply);
  return outcome;
}

std::string status_line(std::uint16_t status) {
  struct Phrase {
    std::uint16_t status;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {400, "Bad Request"},         {401, "Unauthorized"},       {403, "Forbidden"},
      {404, "Not Found"},           {405, "Method Not Allowed"}, {408, "Request Timeout"},
      {409, "Conflict"},            {410, "Gone"},               {422, "Unprocessable Entity"},
      {429, "Too Many Requests"},   {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"},         {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {300, "Multiple Choices"},    {301, "Moved Permanently"},  {302, "Found"},
      {303, "See Other"},           {304, "Not Modified"},       {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},  {100, "Continue"},           {101, "Switching Protocols"},
      {402, "Payment Required"},    {406, "Not Acceptable"},     {407, "Proxy Authentication Required"},
      {411, "Length Required"},     {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"},        {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},  {418, "I'm a teapot"},       {421, "Misdirected Request"},
      {423, "Locked"},              {424, "Failed Dependency"},  {426, "Upgrade Required"},
      {428, "Precondition Required"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {505, "HTTP Version Not Supported"},
      {507, "Insufficient Storage"}, {511, "Network Authentication Required"},
  };
  // A status not in the table gives the number alone, so 299 becomes "299".
  for (const auto& p : kPhrases)
    if (p.status == status) return fmt::format("{} {}", status, p.text);
  return fmt::format("{}", status);
}

} // namespace forge::http
