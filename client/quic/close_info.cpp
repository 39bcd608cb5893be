/*
 * Turns a connection's end into text and into an error. The origin picks the sentence, the code
 * and reason fill its brackets, and closed_error attaches the whole CloseInfo as payload, so
 * callers can still examine what the text only summarises.
 */
#include "client/quic/close_info.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

namespace quic {
namespace {

// A transport code that carries a TLS alert (CRYPTO_ERROR range) is shown by the alert's name.
std::string code_text(const CloseInfo& info) {
  if (!info.application && info.code >= 0x100 && info.code <= 0x1ff) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(info.code - 0x100));
    // An alert unknown to GnuTLS has no name and shows its number: 0x1ff gives 511 - 256 = 255.
    // The temporary string lives until format returns.
    return fmt::format("TLS alert {}", name ? name : std::to_string(info.code - 0x100).c_str());
  }
  return fmt::format("{}code {}", info.application ? "" : "transport error ", info.code);
}

} // namespace

std::string CloseInfo::describe() const {
  std::string details = reason.empty() ? code_text(*this) : fmt::format("{}: {}", code_text(*this), reason);
  switch (origin) {
  case Origin::Local:
    return fmt::format("the connection was closed ({})", details);
  case Origin::Peer:
    return fmt::format("the peer closed the connection ({})", details);
  // Idle and Gone print the reason alone, since no close code was exchanged.
  case Origin::Idle:
    return fmt::format("the connection timed out ({})", reason);
  case Origin::Gone:
    return fmt::format("the peer is gone ({})", reason);
  }
  return details;
}

core::Error closed_error(const CloseInfo& info) {
  return core::Error::with_payload(info, info.describe());
}

} // namespace quic
