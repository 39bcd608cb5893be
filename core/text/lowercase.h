#pragma once
// Full Unicode lower-casing, for names that must differ even when letter case is ignored (the
// destination names of a run's collected files). The project's Unicode library maps one
// character to one; the full mapping adds the few that become more than one character (capital
// I with dot above) and the capital sigma that ends a word, which becomes the final form.

#include <string>
#include <string_view>

namespace core::text {

// `text` (UTF-8) lower-cased character by character; characters without a mapping stay as they
// are, and bytes that are not valid UTF-8 are copied unchanged.
std::string unicode_lowercase(std::string_view text);

} // namespace core::text
