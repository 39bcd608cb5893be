/*
 * Splits PEM text into sections and decodes their base64 with GnuTLS, and encodes DER back.
 * Reader::next cuts lines off the front of rest_, skips them until a begin line, gathers the body
 * up to the matching end line and decodes it; rest_ then stands after that section, ready for the
 * next call. After an error it stands wherever reading stopped.
 */
#include "client/tls/pem.h"

#include <fmt/format.h>

#include <new>

#include "client/tls/gnutls_handles.h"
#include "core/text/trim.h"

namespace tls::pem {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Takes the next line (without its line feed) off the front of `text`.
std::string_view take_line(std::string_view &text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Text without a final line feed is used up whole, and empty text yields an empty line.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// The label of a begin line, or nullopt when the line does not begin a section.
std::optional<std::string_view> begin_label(std::string_view line) {
  line = core::text::trim_ascii_space(line);
  if (line.size() < kBegin.size() + kDashes.size() || !line.starts_with(kBegin) ||
      !line.ends_with(kDashes)) {
    return std::nullopt;
  }
  // "-----BEGIN CERTIFICATE-----" has 27 characters, so the label is the 27 - 11 - 5 = 11 after
  // the prefix.
  return line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
}

Kind kind_of(std::string_view label) {
  if (label == "CERTIFICATE") return Kind::certificate;
  if (label == "RSA PRIVATE KEY") return Kind::rsa_private_key;
  if (label == "EC PRIVATE KEY") return Kind::ec_private_key;
  if (label == "PRIVATE KEY") return Kind::pkcs8_private_key;
  return Kind::other;
}

core::Result<Der> decode_base64(std::string_view label, const std::string &body) {
  if (body.empty()) return Der{};
  const gnutls_datum_t in{reinterpret_cast<unsigned char *>(const_cast<char *>(body.data())),
                          static_cast<unsigned>(body.size())};
  GnutlsDatum out;
  const int rc = gnutls_base64_decode2(&in, out.out());
  if (rc < 0) {
    return core::make_error("PEM section `{}` holds invalid base64: {}", label,
                            gnutls_strerror(rc));
  }
  return Der(out.bytes().begin(), out.bytes().end());
}

} // namespace

core::Result<std::optional<Section>> Reader::next() {
  while (!rest_.empty()) {
    const std::optional<std::string_view> label = begin_label(take_line(rest_));
    if (!label) continue;
    std::string body;
    for (;;) {
      // When this takes the last line, rest_ is empty and only an end line will do; without that
      // test a cut-off section would yield empty lines forever.
      const std::string_view line = core::text::trim_ascii_space(take_line(rest_));
      // Another section's start before this one's end: the end line is missing.
      if ((rest_.empty() && !line.starts_with(kEnd)) || begin_label(line)) {
        return core::make_error("PEM section `{}` has no end line", *label);
      }
      if (line.starts_with(kEnd)) {
        // Length, label and dashes all have to match: for CERTIFICATE that is 9 + 11 + 5 = 25
        // characters.
        if (line.size() != kEnd.size() + label->size() + kDashes.size() ||
            line.substr(kEnd.size(), label->size()) != *label || !line.ends_with(kDashes)) {
          return core::make_error("PEM section `{}` ends with `{}`", *label, line);
        }
        break;
      }
      for (char c : line) {
        // Blanks inside a line are dropped; other characters stay for the decoder to judge.
        if (!is_space(c)) body.push_back(c);
      }
    }
    Der der = TRY(decode_base64(*label, body));
    return std::optional<Section>(Section{std::string(*label), kind_of(*label), std::move(der)});
  }
  return std::optional<Section>();
}

std::string encode(std::string_view label, std::span<const std::uint8_t> der) {
  // GnuTLS takes the label as a null-terminated string, which a string_view need not be.
  const std::string header(label);
  const gnutls_datum_t in{const_cast<unsigned char *>(der.data()),
                          static_cast<unsigned>(der.size())};
  GnutlsDatum out;
  // Encoding fails only when memory runs out.
  if (gnutls_pem_base64_encode2(header.c_str(), &in, out.out()) < 0) throw std::bad_alloc();
  return out.str();
}

} // namespace tls::pem
