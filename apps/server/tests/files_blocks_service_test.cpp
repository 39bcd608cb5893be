// Files blocks and saves through the native service over real QUIC: a block opens on a folder,
// lists it when asked, hears a new file, reads a file with its base texts from a real repository
// and saves an edited text, whose new revision is the one a fresh read gives. A block opened on a
// terminal looks in that terminal's own folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "apps/server/terminal_host/files/read.h"
#include "apps/server/tests/support/git_fixture.h"
#include "apps/server/tests/support/manager_host.h"
#include "apps/server/tests/support/native_service.h"
#include "core/events/files_events.h"

namespace terminal_host::test {
namespace {

namespace fs = std::filesystem;
namespace command = core::shared::command;
namespace event = core::shared::event;

// The next event of kind E on the stream, passing over the others.
template <class E> asio::awaitable<std::optional<E>> next_files_event(Channel &channel) {
  for (;;) {
    auto e = co_await next_answer(channel);
    EXPECT_TRUE(e.ok());
    if (!e) co_return std::nullopt;
    if (auto *wanted = std::get_if<E>(&e->value)) co_return std::move(*wanted);
  }
}

TEST(FilesBlocks, ListHearReadWithBaseAndSave) {
  host_test::GitFixture fixture;
  const fs::path repo = fs::canonical(fixture.folder()) / "repo";
  fs::create_directories(repo / "src");
  fixture.git("init -q", repo);
  fixture.write("repo/b.txt", "one\n");
  fixture.git("add b.txt && git commit -q -m first", repo);
  std::ofstream(repo / "a.txt") << "x";

  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;

    // Named, not temporaries inside the co_await (GCC 12 destroys those twice).
    const ClientCommand open(command::OpenFiles{3, repo.native(), std::nullopt});
    EXPECT_TRUE((co_await channel.send(open)).ok());
    auto opened = co_await next_files_event<event::FilesOpened>(channel);
    EXPECT_TRUE(opened && opened->root == repo.native() && !opened->error);

    const ClientCommand list(command::ListFolder{3, ""});
    EXPECT_TRUE((co_await channel.send(list)).ok());
    auto listed = co_await next_files_event<event::FolderListed>(channel);
    EXPECT_TRUE(listed.has_value());
    if (!listed) co_return;
    std::vector<std::string> names;
    for (const auto &entry : listed->entries) names.push_back(entry.name);
    EXPECT_EQ(names, (std::vector<std::string>{"src", "a.txt", "b.txt"}));
    EXPECT_TRUE(listed->place.has_value());

    // A new file: one new listing once the changes have settled.
    std::ofstream(repo / "c.txt") << "new";
    auto heard = co_await next_files_event<event::FolderListed>(channel);
    EXPECT_TRUE(heard && heard->entries.size() == 4);

    command::ReadFile read;
    read.files = 3;
    read.path = "b.txt";
    read.base = true;
    const ClientCommand reading(read);
    EXPECT_TRUE((co_await channel.send(reading)).ok());
    auto text = co_await next_files_event<event::FileText>(channel);
    EXPECT_TRUE(text && text->text.text == "one\n" && text->text.edit);
    auto base = co_await next_files_event<event::FileBase>(channel);
    EXPECT_TRUE(base && base->base && base->base->head == "one\n" && base->base->index_is_head);
    if (!text || !text->text.edit) co_return;

    // Save the edited text in two chunks.
    command::BeginFileWrite begin;
    begin.files = 3;
    begin.request = 9;
    begin.path = "b.txt";
    begin.expected = text->text.edit->revision;
    begin.length = 8;
    const ClientCommand beginning(begin);
    EXPECT_TRUE((co_await channel.send(beginning)).ok());
    auto begun = co_await next_files_event<event::FileWrite>(channel);
    EXPECT_TRUE(begun && !begun->error && begun->received == 0);
    const ClientCommand first_chunk(command::FileWriteChunk{9, 0, "two\n"});
    EXPECT_TRUE((co_await channel.send(first_chunk)).ok());
    auto chunked = co_await next_files_event<event::FileWrite>(channel);
    EXPECT_TRUE(chunked && chunked->received == 4);
    const ClientCommand second_chunk(command::FileWriteChunk{9, 4, "too\n"});
    EXPECT_TRUE((co_await channel.send(second_chunk)).ok());
    chunked = co_await next_files_event<event::FileWrite>(channel);
    EXPECT_TRUE(chunked && chunked->received == 8);
    const ClientCommand committing(command::CommitFileWrite{9});
    EXPECT_TRUE((co_await channel.send(committing)).ok());
    auto written = co_await next_files_event<event::FileWrite>(channel);
    EXPECT_TRUE(written && !written->error && written->received == 8) << written->error.value_or("");
    if (!written) co_return;
    const auto fresh = files::read_event(0, repo, "b.txt");
    EXPECT_EQ(fresh.text.text, "two\ntoo\n");
    EXPECT_EQ(written->revision, fresh.text.edit->revision);

    // Staging the saved text is a change of the file's base: the index now differs from HEAD.
    fixture.git("add b.txt", repo);
    for (;;) {
      auto staged = co_await next_files_event<event::FileBase>(channel);
      EXPECT_TRUE(staged && staged->base);
      if (!staged || !staged->base) co_return;
      if (staged->base->index_is_head) continue; // the save's own, before the index moved
      EXPECT_EQ(staged->path, "b.txt");
      EXPECT_EQ(staged->base->head, "one\n");
      EXPECT_EQ(staged->base->index, "two\ntoo\n");
      break;
    }
  });
}

// A folder of 6,000 files is listed up to 5,000 entries and says that it was cut.
TEST(FilesBlocks, AFolderPastTheListingLimitIsCutAndMarkedPartial) {
  host_test::GitFixture fixture;
  const fs::path folder = fs::canonical(fixture.folder()) / "many";
  fs::create_directories(folder);
  for (int i = 0; i < 6000; ++i) std::ofstream(folder / fmt::format("f{:04}", i));

  run_service_test([&]() -> asio::awaitable<void> {
    auto rig = co_await ServiceRig::start();
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    const ClientCommand open(command::OpenFiles{1, folder.native(), std::nullopt});
    EXPECT_TRUE((co_await channel.send(open)).ok());
    auto opened = co_await next_files_event<event::FilesOpened>(channel);
    EXPECT_TRUE(opened && !opened->error);
    const ClientCommand list(command::ListFolder{1, ""});
    EXPECT_TRUE((co_await channel.send(list)).ok());
    auto listed = co_await next_files_event<event::FolderListed>(channel);
    EXPECT_TRUE(listed.has_value());
    if (!listed) co_return;
    EXPECT_EQ(listed->entries.size(), 5000u);
    EXPECT_TRUE(listed->partial);
  });
}

// A terminal at its shell's prompt shows no folder of its own in the catalog (the program's folder
// is named only where it differs from the shell's): a block opened on it still looks in its
// folder, and one opened on an unknown terminal is refused.
TEST(FilesBlocks, ABlockOnATerminalLooksInItsFolder) {
  host_test::GitFixture fixture;
  const fs::path folder = fs::canonical(fixture.folder()) / "work";
  fs::create_directories(folder);
  std::ofstream(folder / "notes.txt") << "x";
  TempFolder home;
  run_service_test([&]() -> asio::awaitable<void> {
    ServiceOptions options{.host = manager_host(home)};
    auto rig = co_await ServiceRig::start(std::move(options));
    auto client = co_await connect_client(*rig);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    auto &channel = client->commands;
    command::Create create;
    create.size = core::terminal::TerminalSize{80, 24, 8, 16};
    create.cwd = folder.native();
    const ClientCommand creating(create);
    EXPECT_TRUE((co_await channel.send(creating)).ok());
    auto created = co_await next_event_of<event::Created>(channel);
    EXPECT_TRUE(created.ok());
    if (!created) co_return;

    const ClientCommand open(command::OpenFiles{1, "", created->session.id});
    EXPECT_TRUE((co_await channel.send(open)).ok());
    auto opened = co_await next_event_of<event::FilesOpened>(channel);
    EXPECT_TRUE(opened.ok() && opened->files == 1);
    if (!opened) co_return;
    EXPECT_FALSE(opened->error) << *opened->error;
    EXPECT_EQ(opened->root, folder.native());

    const ClientCommand unknown(command::OpenFiles{2, "", created->session.id + 1000});
    EXPECT_TRUE((co_await channel.send(unknown)).ok());
    auto refused = co_await next_event_of<event::FilesOpened>(channel);
    EXPECT_TRUE(refused.ok() && refused->files == 2 && refused->root.empty() &&
                refused->error == "That terminal's shell has no folder to look in.");
  });
}

} // namespace
} // namespace terminal_host::test
