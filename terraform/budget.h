#pragma once
// The budget scan: one pass over a file's bytes, before any parser sees it, that bounds how
// deeply it nests brackets and interpolations and how long its runs of operator characters are.
// It knows comments, quoted strings and heredocs well enough that their contents do not count
// as code.

#include <cstddef>
#include <string_view>

namespace calloverdine_terraform {

inline constexpr std::size_t kBudgetNesting = 48;
inline constexpr std::size_t kBudgetOperatorRun = 128;

// False when the text nests deeper than kBudgetNesting or runs more than kBudgetOperatorRun
// operator characters together.
bool within_budget(std::string_view text);

} // namespace calloverdine_terraform
