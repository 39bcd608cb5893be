#pragma once
// A 64-bit digest of what a Files block sends (SipHash-1-3, zero keys), so that after changes on
// disk only events whose content changed are sent again. An editable text is named by its size,
// identity, revision and refusal rather than hashed whole: its revision already stands for it.

#include <cstdint>

#include "core/events/files_events.h"

namespace terminal_host::files {

std::uint64_t digest(const core::shared::event::FolderListed &e);
std::uint64_t digest(const core::shared::event::FileText &e);
std::uint64_t digest(const core::shared::event::FileBase &e);

} // namespace terminal_host::files
