// Any line of program output decodes, and the spans always describe the decoded text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/shared/ansi.h"
#include "core/text/fit_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace core::shared::ansi;
  const Decoded d = decode(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!core::is_valid_utf8(d.text)) std::abort();
  std::size_t last_end = 0;
  for (const Span& span : d.spans) {
    if (span.start < last_end || span.end <= span.start || span.end > d.text.size() ||
        span.style.plain()) {
      std::abort();
    }
    last_end = span.end;
  }
  return 0;
}
