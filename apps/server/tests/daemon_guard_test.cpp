/*
 * Checks the guard that gives one process at a time a state directory: its lock, the private
 * modes, the discovery file and the clean-up at the end. Acquiring has three outcomes, an error,
 * an empty optional when the lock is held elsewhere, or a guard. Tests that need the guard go
 * through acquired(), which fails the test on the first two; tests of a refusal call
 * DaemonGuard::acquire themselves. Where a guard sits in an inner block, the closing brace is the
 * step under test, since destruction releases the lock and removes what was published.
 */
#include "apps/server/terminal_host/daemon/daemon_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/pty_helpers.h"

namespace terminal_host::daemon {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;

// Dereferences the parse result unchecked, so the text must be a literal that parses.
SocketAddress address(const std::string &text) { return *parse_socket_address(text); }

std::string read_text(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat reports a link itself, not its target. The mask drops the file type but keeps the set-id
// and sticky bits, so equality with 0700 rules those out too.
unsigned mode_of(const fs::path &path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Call this where the lock must be free. The checks are EXPECT because gtest's ASSERT macros
// return without a value and cannot stand in a function that returns a guard.
DaemonGuard acquired(const fs::path &state_dir, bool remote = false) {
  auto guard = DaemonGuard::acquire(state_dir, remote);
  EXPECT_TRUE(guard) << (guard ? "" : guard.error().report());
  EXPECT_TRUE(guard && *guard);
  return std::move(**guard);
}

TEST(DaemonGuard, CreatesAMissingStateDirectoryPrivateWithItsParents) {
  TempFolder temp;
  const fs::path state = temp.path() / "a" / "b" / "state";
  {
    DaemonGuard guard = acquired(state);
    EXPECT_EQ(mode_of(state), 0700u);
    EXPECT_EQ(mode_of(state / "daemon.lock"), 0600u);
  }
  // The lock file stays, empty, and the next daemon locks it again.
  EXPECT_EQ(fs::file_size(state / "daemon.lock"), 0u);
  DaemonGuard again = acquired(state);
}

TEST(DaemonGuard, MakesAnExistingStateDirectoryPrivate) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // The mode of a created directory passes through the umask; the chmod after it makes sure there
  // are group and other bits to take away.
  fs::create_directory(state);
  ::chmod(state.c_str(), 0755);
  DaemonGuard guard = acquired(state);
  EXPECT_EQ(mode_of(state), 0700u);
}

TEST(DaemonGuard, OneHolderAtATime) {
  TempFolder temp;
  const fs::path state = temp.path() / "state";
  // Held in an optional so that reset() can end the guard in the middle of the test.
  std::optional<DaemonGuard> first = acquired(state);
  // The lock belongs to the open file: a second open file is refused even in this process.
  auto second = DaemonGuard::acquire(state, false);
  // A held lock is not an error: the outer result is good and the optional inside it is empty.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first.reset();
  auto third = DaemonGuard::acquire(state, false);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

TEST(DaemonGuard, RefusesLinksInsteadOfFollowingThem) {
  TempFolder temp;
  const fs::path real = temp.path() / "real";
  fs::create_directory(real);
  fs::create_directory_symlink(real, temp.path() / "linked");
  auto linked = DaemonGuard::acquire(temp.path() / "linked", false);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "daemon state directory cannot be a symlink");
  EXPECT_FALSE(fs::exists(real / "daemon.lock"));

  // A check that follows links sees a dangling link as nothing at all, and creating the directory
  // through it would make the target. Both the refusal and the absent target are checked.
  fs::create_directory_symlink(temp.path() / "nowhere", temp.path() / "dangling");
  auto dangling = DaemonGuard::acquire(temp.path() / "dangling", false);
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message(), "daemon state directory cannot be a symlink");
  EXPECT_FALSE(fs::exists(temp.path() / "nowhere"));

  const fs::path state = temp.path() / "state";
  fs::create_directory(state);
  fs::create_symlink(temp.path() / "elsewhere.lock", state / "daemon.lock");
  // Opening the lock with creation and without refusing links would make the file the link points
  // to, outside the state directory.
  EXPECT_FALSE(DaemonGuard::acquire(state, false));
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere.lock"));
}

TEST(DaemonGuard, PublishesTheDiscoveryFileExactly) {
  EXPECT_EQ(discovery_json(4242, address("127.0.0.1:9999")),
            R"({"version":4,"pid":4242,"address":"127.0.0.1:9999"})");
  EXPECT_EQ(discovery_json(4242, address("127.0.0.1:9999")).size(), 51u);

  TempFolder temp;
  DaemonGuard guard = acquired(temp.path() / "state");
  const fs::path file = temp.path() / "state" / "daemon.json";
  ASSERT_TRUE(guard.publish(address("[::1]:9999")));
  EXPECT_EQ(read_text(file),
            discovery_json(static_cast<unsigned>(::getpid()), address("[::1]:9999")));
  EXPECT_EQ(mode_of(file), 0600u);
  // Publishing again replaces the whole file: the text read back is exactly the second address's,
  // with nothing left of the first.
  ASSERT_TRUE(guard.publish(address("127.1.2.3:10")));
  EXPECT_EQ(read_text(file),
            discovery_json(static_cast<unsigned>(::getpid()), address("127.1.2.3:10")));
}

TEST(DaemonGuard, ALocalDaemonPublishesOnlyLoopbackAddresses) {
  struct Case {
    const char *address;
    bool remote;
    bool accepted;
  };
  for (const Case &c : std::initializer_list<Case>{
           {"0.0.0.0:9999", false, false},
           {"[::ffff:127.0.0.1]:9999", false, false},
           {"192.0.2.1:9999", false, false},
           {"0.0.0.0:9999", true, true},
           {"[::]:9999", true, true},
           {"127.9.9.9:9999", false, true},
       }) {
    TempFolder temp;
    // Whether remote addresses are allowed is settled when the guard is taken; publish() is given
    // just the address.
    DaemonGuard guard = acquired(temp.path(), c.remote);
    const core::Status published = guard.publish(address(c.address));
    EXPECT_EQ(published.ok(), c.accepted) << c.address;
    EXPECT_EQ(fs::exists(temp.path() / "daemon.json"), c.accepted) << c.address;
    if (!c.accepted) {
      EXPECT_EQ(published.error().message(), "local daemon must bind loopback");
    }
  }
}

TEST(DaemonGuard, EndingRemovesOnlyWhatItPublished) {
  TempFolder temp;
  const fs::path file = temp.path() / "daemon.json";
  {
    DaemonGuard guard = acquired(temp.path());
    ASSERT_TRUE(guard.publish(address("127.0.0.1:1")));
  }
  EXPECT_FALSE(fs::exists(file));

  // A predecessor's file stays when this guard never published.
  std::ofstream(file) << "left by a predecessor";
  { DaemonGuard guard = acquired(temp.path()); }
  EXPECT_EQ(read_text(file), "left by a predecessor");

  // Handed over: the successor's file stays.
  {
    DaemonGuard guard = acquired(temp.path());
    ASSERT_TRUE(guard.publish(address("127.0.0.1:2")));
    guard.forget_published();
  }
  EXPECT_TRUE(fs::exists(file));

  // Already removed by someone else: the end is quiet.
  {
    DaemonGuard guard = acquired(temp.path());
    ASSERT_TRUE(guard.publish(address("127.0.0.1:3")));
    fs::remove(file);
  }
  EXPECT_FALSE(fs::exists(file));
}

} // namespace
} // namespace terminal_host::daemon
