/*
 * Builds errors as a list of links, the original failure first and each added context after it,
 * and turns that list into text. A link may also hold a typed payload, from which the code and the
 * system error are looked up later. The text methods walk the list backwards, so the newest
 * context comes first.
 */
#include "core/error/error.h"

#include <cstring>

namespace core {

Error::Error(std::string message) { links_.push_back(Link{std::move(message), nullptr}); }

Error::Error(CodedError coded) {
  // Copied before coded is moved into the holder, so that both the link and the payload have the
  // message.
  std::string message = coded.message;
  links_.push_back(Link{std::move(message), std::make_shared<Holder<CodedError>>(std::move(coded))});
}

Error Error::from_errno(int err) { return from_error_code(std::error_code(err, std::system_category())); }

Error Error::from_error_code(std::error_code code) {
  return with_payload<std::error_code>(code, code.message());
}

Error& Error::context(std::string message) & {
  links_.push_back(Link{std::move(message), nullptr});
  return *this;
}

Error Error::context(std::string message) && {
  links_.push_back(Link{std::move(message), nullptr});
  // Inside this overload *this is still an lvalue; without the move the whole chain would be
  // copied.
  return std::move(*this);
}

std::vector<std::string> Error::chain() const {
  std::vector<std::string> out;
  out.reserve(links_.size());
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) out.push_back(it->message);
  return out;
}

std::string Error::joined(std::string_view separator) const {
  std::string out;
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if (it != links_.rbegin()) out += separator;
    out += it->message;
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message();
  // Both constructors shown add a link, and an empty list would make this unsigned subtraction
  // wrap around.
  const std::size_t causes = links_.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  std::size_t index = 0;
  // Starts past the newest link. Links a, b, c, added in that order, give causes "0: b" and "1:
  // a"; a single cause gets no number.
  for (auto it = links_.rbegin() + 1; it != links_.rend(); ++it, ++index) {
    if (causes == 1) {
      out += "\n    " + it->message;
    } else {
      out += fmt::format("\n{:>5}: {}", index, it->message);
    }
  }
  return out;
}

ErrorCode Error::code_or(ErrorCode fallback) const {
  const CodedError* c = coded();
  return c ? c->code : fallback;
}

std::error_code Error::system_error() const {
  const std::error_code* code = find<std::error_code>();
  return code ? *code : std::error_code();
}

} // namespace core
