// A window's Files blocks and the saves made through them: opening and closing a block, the
// listings and reads its task answers, and the three steps of a save.

#include <algorithm>

#include "apps/server/terminal_host/shared_server/command_checks.h"
#include "apps/server/terminal_host/shared_server/validate.h"
#include "apps/server/terminal_host/shared_server/views/connection_views.h"
#include "core/events/files_events.h"

namespace terminal_host::shared_server {
namespace {

namespace command = core::shared::command;
namespace event = core::shared::event;

// Equal to `kChunkLimit` in file_saves.h. The longest save accepted below, 1048576 bytes, needs at
// least 16 chunks of this size.
constexpr std::size_t kMaxChunk = 65536;

ServerEvent files_opened(std::uint32_t id, std::string_view error) {
  return event::FilesOpened{id, "", std::string(error)};
}

} // namespace

core::Status check(const command::OpenFiles &open) {
  return validate_place(open.terminal, open.folder, "a Files block is opened on");
}

// `id` is copied out first because `c` is moved in the same call, where the order of evaluating
// arguments is not fixed. Both refusals are built up front and handed to `open_limited`.
ConnectionViews::Reply ConnectionViews::serve(command::OpenFiles c) {
  const std::uint32_t id = c.files;
  return open_limited(file_blocks_, services_.files, id, std::move(c), files_queue_.sender,
                      files_opened(id, kTooManyFilesBlocks),
                      files_opened(id, "This host does not serve Files blocks."));
}

// A request the block cannot take now, or that names a block not open, is answered at once with
// the reason, never queued without bound.
template <class Answer>
ConnectionViews::Reply ConnectionViews::to_files_block(std::uint32_t files, std::string path,
                                                       ClientCommand request) {
  // Once sent, the request belongs to the block's task, which answers it itself, so there is no
  // reply here.
  const auto status = file_blocks_.send(files, std::move(request));
  if (status == core::async::SendStatus::Sent) return std::nullopt;
  // `Answer` must have `files`, `path` and `error`; the path lets the window match the refusal to
  // its request.
  Answer refused;
  refused.files = files;
  refused.path = std::move(path);
  // Only a full queue reads as busy; every other failure is reported as a block that is not open.
  refused.error =
      std::string(status == core::async::SendStatus::Full ? kFilesBlockBusy : kFilesBlockNotOpen);
  return queued_or_reply(files_queue_.sender, std::move(refused));
}

core::Status check(const command::ListFolder &list) { return validate_inner_folder(list.path); }

ConnectionViews::Reply ConnectionViews::serve(command::ListFolder c) {
  const std::uint32_t files = c.files;
  // Copied before the command is moved away, since a refusal still has to name the path.
  std::string path = c.path;
  return to_files_block<event::FolderListed>(files, std::move(path), std::move(c));
}

core::Status check(const command::ForgetFolder &forget) {
  return validate_inner_folder(forget.path);
}

ConnectionViews::Reply ConnectionViews::serve(command::ForgetFolder c) {
  const std::uint32_t files = c.files;
  file_blocks_.send(files, std::move(c)); // a hint without an answer: dropped when full
  return std::nullopt;
}

core::Status check(const command::ReadFile &read) {
  // An empty path passes only when nothing else is named with it. Otherwise up to 7 files beside
  // it and 16 assets may come along, each held to the same path rule, so an eighth file beside it
  // refuses the whole request.
  const bool ok = read.path.empty()
                      ? read.beside.empty() && read.assets.empty()
                      : read.beside.size() <= 7 && read.assets.size() <= 16 &&
                            relative_path(read.path) &&
                            std::all_of(read.beside.begin(), read.beside.end(), relative_path) &&
                            std::all_of(read.assets.begin(), read.assets.end(), relative_path);
  return refuse_unless(
      ok, "files and assets are named by bounded paths inside the Files block's folder");
}

ConnectionViews::Reply ConnectionViews::serve(command::ReadFile c) {
  const std::uint32_t files = c.files;
  std::string path = c.path;
  return to_files_block<event::FileText>(files, std::move(path), std::move(c));
}

ConnectionViews::Reply ConnectionViews::serve(command::CloseFiles c) {
  file_blocks_.close(c.files);
  return std::nullopt;
}

core::Status check(const command::BeginFileWrite &begin) {
  // A revision is 1 to 128 visible ASCII characters. The range leaves out spaces and control
  // characters, and bytes above 127 too, whether `char` is signed or not: "ab 1" fails on its
  // space.
  const bool revision = !begin.expected.empty() && begin.expected.size() <= 128 &&
                        std::all_of(begin.expected.begin(), begin.expected.end(),
                                    [](char ch) { return ch >= '!' && ch <= '~'; });
  // The limit is inclusive: 1048576 passes and 1048577 does not. A length of 0 passes as well, as
  // an emptied file needs.
  return refuse_unless(relative_path(begin.path) && revision && begin.length <= 1048576,
                       "a save names a file inside the Files block's folder, its revision, and "
                       "a bounded length");
}

ConnectionViews::Reply ConnectionViews::serve(command::BeginFileWrite c) {
  // The folder comes from the block, not from the command, so a save cannot name its own root.
  // With no folder found, `begin` still gives an answer.
  return writes_.begin(c, file_blocks_.found(c.files));
}

core::Status check(const command::FileWriteChunk &chunk) {
  // Size and offset are bounded separately, which keeps their sum at 1114112 or less, well within
  // 32 bits. Whether the chunk continues the staged text is not decided here.
  return refuse_unless(chunk.text.size() <= kMaxChunk && chunk.offset <= 1048576,
                       "a save's chunk is bounded");
}

ConnectionViews::Reply ConnectionViews::serve(command::FileWriteChunk c) {
  return writes_.chunk(std::move(c));
}

ConnectionViews::Reply ConnectionViews::serve(command::CommitFileWrite c) {
  // The one step of a save that may return no reply: a value here is a refusal, while none means
  // the result arrives later as an event.
  if (auto refused = writes_.commit(c)) return std::move(*refused);
  return std::nullopt;
}

} // namespace terminal_host::shared_server
