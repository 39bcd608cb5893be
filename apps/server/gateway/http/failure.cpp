/*
 * Rethrows a captured exception to learn its type and returns bounded text for it; the pointer
 * must not be null.
 */
#include "apps/server/gateway/http/failure.h"

#include "core/text/fit_text.h"

namespace gateway::http {

namespace {

constexpr std::size_t kFailureTextLimit = 200;

} // namespace

std::string failure_text(const std::exception_ptr &failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception &thrown) {
    return core::fit_text(thrown.what(), kFailureTextLimit);
  } catch (...) {
  }
  return "an unknown exception";
}

} // namespace gateway::http
