#pragma once
// How a QUIC connection ended, and the error payloads that stream and connection operations carry.

#include <cstdint>
#include <string>

#include "core/error/error.h"

namespace quic {

struct CloseInfo {
  enum class Origin {
    Local, // this side closed it (the application, or a protocol or TLS failure found here)
    Peer,  // the peer sent a close
    Idle,  // nothing was heard for the idle timeout (or the handshake timed out)
    Gone,  // the peer's machine said its address takes no packets (its program ended)
  };
  Origin origin = Origin::Local;
  // An application close code (as given to `Connection::close`); otherwise a QUIC transport
  // error code.
  bool application = false;
  uint64_t code = 0;
  std::string reason;
  // The TLS handshake failed here because the peer's certificate is not one this side trusts
  // for the name it asked for.
  bool certificate_refused = false;

  // A sentence for people: "the peer closed the connection (code 4: server shutdown)".
  std::string describe() const;
};

// The error of an operation on a closed connection; `find<CloseInfo>()` gives the details.
core::Error closed_error(const CloseInfo& info);

// The payload of an error from a stream the peer reset or stopped.
struct StreamAborted {
  uint64_t code = 0;
};

} // namespace quic
