#pragma once
// The certificate id: a short text naming a certificate file by the digest of its first
// certificate, "cert-sha256:" and 64 lowercase hexadecimal digits.

#include <filesystem>
#include <string>

#include "core/error/result.h"

namespace remote_hosts {

// Reads sections up to the first certificate only; what follows it is never judged.
// Errors: "open the host certificate" / "read the host certificate" over the cause;
// "host certificate is empty".
core::Result<std::string> certificate_id(const std::filesystem::path &path);

} // namespace remote_hosts
