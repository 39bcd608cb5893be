// The checkpoint encoder: Full first, then changes against the text last sent, with trims of old
// history; and the receiving side's checked application of a change.
#include <gtest/gtest.h>

#include <limits>

#include "terminal-engine/checkpoint.h"
#include "terminal-engine/checkpoint_encoder.h"
#include "terminal-engine/tests/support/engine_test.h"

namespace terminal_engine {
namespace {

using core::terminal::TerminalSnapshot;
using replication::Change;
using replication::Full;
using replication::Trim;

// Every call allocates a text object of its own, so two calls with equal text give snapshots whose
// checkpoints are equal but not shared. To test the shared case, keep one snapshot and pass it
// twice.
TerminalSnapshot snapshot_of(std::string text, std::uint64_t revision = 1, std::uint64_t id = 7) {
  TerminalSnapshot s;
  s.session_id = id;
  s.revision = revision;
  s.size = {20, 5, 8, 16};
  s.checkpoint = std::make_shared<const std::string>(std::move(text));
  return s;
}

// What the receiver makes of a frame, given the text it holds.
std::string applied(const replication::ReplicaFrame& frame, const std::string& held) {
  // A Full frame replaces whatever was held, so the held text matters only for a Change.
  if (const auto* full = std::get_if<Full>(&frame.update)) return full->text;
  auto out = apply_change(std::get<Change>(frame.update), held);
  EXPECT_TRUE(out.ok()) << out.error().message();
  if (!out.ok()) return {};
  // An empty optional from apply_change means the text did not change, so the held text stands.
  return out->value_or(held);
}

// Seven and 26 share no factor, so each run of 26 letters has no repeats, and the next run is
// shifted by one. Seed 1 starts "bipwd". Two fillers with the small seeds used here differ at
// every position, and only lowercase letters occur, which leaves '#', '@' and capitals free as
// markers.
std::string filler(std::size_t n, char seed) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i)
    s += static_cast<char>('a' + (seed + i * 7 + i / 26) % 26);
  return s;
}

TEST(CheckpointEncoder, FullThenChanges) {
  CheckpointEncoder encoder(true);
  // The literal is split because a hex escape takes every hex digit after it, and "c" is one.
  const std::string base = "\x1b" "c" + filler(5000, 1) + "X" + filler(5000, 2);
  auto first = encoder.encode(snapshot_of(base));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->version, 1);
  EXPECT_EQ(std::get<Full>(first->update).text, base);

  // An equal text: compared, and nothing changed.
  auto equal = encoder.encode(snapshot_of(base, 2));
  // The fields are the base's revision, the kept prefix and suffix, the new text and the trim.
  // Equal texts count wholly as prefix, so the suffix is 0 and no byte is counted twice.
  EXPECT_EQ(std::get<Change>(equal->update), (Change{1, base.size(), 0, "", std::nullopt}));
  // The very same text object: not even compared.
  const auto snapshot = snapshot_of(base, 3);
  // Recording revision 3 as sent, without a frame, is what makes the following changes name 3 as
  // their base.
  ASSERT_TRUE(encoder.sent(snapshot).ok());
  auto again = encoder.encode(snapshot);
  EXPECT_EQ(std::get<Change>(again->update), (Change{3, base.size(), 0, "", std::nullopt}));

  // One character in the middle.
  std::string next = base;
  // Offset 5003 is the first letter after the X (2 + 5000 + 1), so 5003 bytes before it and 4999
  // after it are kept.
  next[5003] = 'Y';
  auto one = encoder.encode(snapshot_of(next, 4));
  EXPECT_EQ(std::get<Change>(one->update), (Change{3, 5003, base.size() - 5004, "Y", std::nullopt}));
  EXPECT_EQ(applied(*one, base), next);
  // Encoding alone moves the base on to revision 4; no call to sent is needed.
  EXPECT_EQ(encoder.base(7)->revision, 4u);

  // Little in common: a Full frame.
  CheckpointEncoder small(true);
  ASSERT_TRUE(small.encode(snapshot_of("\x1b" "c" + std::string(30, 'a') + "1" + std::string(30, 'b'))).ok());
  // The texts share 32 leading and 30 trailing bytes. Only "2b" would have to be sent, yet 62
  // shared bytes are too few for a Change.
  auto full = small.encode(snapshot_of("\x1b" "c" + std::string(30, 'a') + "2" + std::string(31, 'b'), 2));
  EXPECT_TRUE(std::holds_alternative<Full>(full->update));

  // After forget, the next frame is Full again.
  encoder.forget(7);
  EXPECT_EQ(encoder.base(7), nullptr);
  // The text equals the one last sent, so only the forgotten base can be the reason for a Full
  // frame.
  EXPECT_TRUE(std::holds_alternative<Full>(encoder.encode(snapshot_of(next, 5))->update));
}

TEST(CheckpointEncoder, PrefixAndSuffixEndOnCharacterBoundaries) {
  struct Case {
    std::string base, next;
    std::size_t prefix, suffix;
  };
  // The numbers are bytes. The first pair agrees on 3 bytes and falls back to 2, the third agrees
  // on 5 and falls back to 3. For equal strings both functions count the whole text, so their
  // results can overlap.
  const Case cases[] = {
      {"ab\u00e9", "ab\u00e8", 2, 0},           // é / è share their first byte
      {"\u00e9xy", "\u00e8xy", 0, 2},           // and a suffix may not start inside one
      {"\u20ac\u20ac", "\u20ac\u20ad", 3, 0},   // three-byte characters
      {"same", "same", 4, 4},
      {"", "abc", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common_prefix(c.base, c.next), c.prefix) << c.base;
    EXPECT_EQ(common_suffix(c.base, c.next), c.suffix) << c.base;
  }
  // Block-wide comparison (long blocks, then words) finds the same point as a byte loop.
  const std::string long_base = filler(10'000, 3);
  // The offsets cover both ends and the places just before, on and after multiples of 32 and 4096,
  // where a block comparison could be off by one.
  for (std::size_t at : {0u, 7u, 31u, 32u, 33u, 500u, 4095u, 4096u, 4097u, 8200u, 9999u}) {
    std::string other = long_base;
    other[at] = '#';
    EXPECT_EQ(common_prefix(long_base, other), at) << at;
    EXPECT_EQ(common_suffix(long_base, other), 9999 - at) << at;
  }
}

TEST(CheckpointEncoder, TrimDropsHistoryThatLeftTheText) {
  // The markers fix where the texts part: '#' against '@' ends the common prefix right after h,
  // and the final 't' against 'y' leaves no common suffix.
  const std::string h = "\x1b" "c" + filler(200, 4);
  const std::string x = "#" + filler(100'000, 5);
  const std::string t = "@" + filler(8000, 6) + "t";
  const std::string y = filler(300, 7) + "y";
  const std::string base = h + x + t;
  const std::string next = h + t + y;

  CheckpointEncoder trimming(true);
  ASSERT_TRUE(trimming.encode(snapshot_of(base)).ok());
  auto with = trimming.encode(snapshot_of(next, 2));
  // The prefix counts in the base after the trim: h and t are 202 + 8002 = 8204 bytes, and only
  // the 301 bytes of y are sent. Without a trim, t goes again as well, 8303 bytes in all.
  EXPECT_EQ(std::get<Change>(with->update),
            (Change{1, h.size() + t.size(), 0, y, Trim{h.size(), x.size()}}));
  EXPECT_EQ(applied(*with, base), next);

  CheckpointEncoder plain(false);
  ASSERT_TRUE(plain.encode(snapshot_of(base)).ok());
  auto without = plain.encode(snapshot_of(next, 2));
  EXPECT_EQ(std::get<Change>(without->update), (Change{1, h.size(), 0, t + y, std::nullopt}));
  EXPECT_EQ(applied(*without, base), next);

  // A trim that would save only 4095 bytes is not worth it.
  const std::string short_t = "@" + filler(4094, 6);
  CheckpointEncoder thrifty(true);
  ASSERT_TRUE(thrifty.encode(snapshot_of(h + x + short_t)).ok());
  auto barely = thrifty.encode(snapshot_of(h + short_t + y, 2));
  EXPECT_FALSE(std::get<Change>(barely->update).trim);
}

TEST(CheckpointEncoder, SizeLimitAndMissingText) {
  CheckpointEncoder encoder(true);
  std::string exact = "\x1b" "c" + std::string(kCheckpointMaxBytes - 2, 'a');
  EXPECT_TRUE(encoder.encode(snapshot_of(exact)).ok());
  // The limit applies to the whole text, even though this one is a single byte longer than the
  // base.
  auto too_large = encoder.encode(snapshot_of(exact + "a", 2));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(), "checkpoint too large");
  EXPECT_EQ(encoder.base(7)->revision, 1u) << "a refused snapshot records nothing";
  TerminalSnapshot none;
  none.session_id = 7;
  EXPECT_EQ(encoder.encode(none).error().message(), "missing Ghostty checkpoint");
  EXPECT_EQ(encoder.sent(none).error().message(), "missing Ghostty checkpoint");
}

TEST(CheckpointEncoder, ChangesLeaveOutAStatusTheClientHas) {
  using core::terminal::program_status::Status;
  CheckpointEncoder encoder(true);
  auto s = snapshot_of("\x1b" "c" + filler(500, 1));
  auto status_of = [](std::uint64_t revision) {
    Status status;
    status.revision = revision;
    return std::make_shared<const Status>(status);
  };
  s.program_status = status_of(3);
  EXPECT_TRUE(encoder.encode(s)->metadata.program_status);
  s.revision = 2;
  // The snapshot's revision moved on but the status is still at 3; the two are counted apart.
  EXPECT_FALSE(encoder.encode(s)->metadata.program_status);
  s.program_status = status_of(4);
  EXPECT_TRUE(encoder.encode(s)->metadata.program_status);

  auto tail = encoder.encode_tail(s, std::make_shared<const std::string>("\x1b" "ctail"));
  ASSERT_TRUE(tail.ok());
  EXPECT_TRUE(tail->metadata.history_follows);
  EXPECT_TRUE(tail->metadata.program_status) << "a Full frame always carries the status";
  // The client holds only the tail now; recording the whole text as sent ends that state.
  EXPECT_TRUE(encoder.tail_base(7));
  ASSERT_TRUE(encoder.sent(s).ok());
  EXPECT_FALSE(encoder.tail_base(7));
}

TEST(ApplyChange, OffsetsFromAPeerAreChecked) {
  const std::string base = "\x1b" "c\u00e9abcdef";  // é is 2 bytes at offset 2
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    Change change;
    const char* error;
  };
  // The base has 10 bytes, with "abcdef" at offsets 4 to 9. Each case breaks one rule. The
  // overflowing ones matter because 2 + kMax wraps to 1 and 4 + kMax to 3, which a plain sum would
  // accept. In the last case prefix 9 fits the base but not the 8 bytes the trim leaves.
  const Case cases[] = {
      {"empty trim", {1, 0, 0, "x", Trim{2, 0}}, "invalid checkpoint trim"},
      {"trim one past the end", {1, 0, 0, "x", Trim{2, base.size() - 1}}, "invalid checkpoint trim"},
      {"trim overflowing", {1, 0, 0, "x", Trim{2, kMax}}, "invalid checkpoint trim"},
      {"trim inside a character", {1, 0, 0, "x", Trim{3, 2}}, "invalid checkpoint trim"},
      {"prefix inside a character", {1, 3, 0, "x", std::nullopt}, "invalid checkpoint delta"},
      {"prefix past the base", {1, base.size() + 1, 0, "", std::nullopt}, "invalid checkpoint delta"},
      {"suffix past the rest", {1, 4, base.size() - 3, "", std::nullopt}, "invalid checkpoint delta"},
      {"suffix overflowing", {1, 4, kMax, "", std::nullopt}, "invalid checkpoint delta"},
      {"suffix inside a character", {1, 0, base.size() - 3, "", std::nullopt},
       "invalid checkpoint delta"},
      {"prefix past the trimmed base", {1, base.size() - 1, 0, "", Trim{4, 2}},
       "invalid checkpoint delta"},
  };
  for (const auto& c : cases) {
    auto out = apply_change(c.change, base);
    ASSERT_FALSE(out.ok()) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }

  // The seam of a trim is a boundary; the pieces join around it.
  auto trimmed = apply_change({1, 4, 2, "Z", Trim{4, 2}}, base);
  // The trim takes out "ab"; prefix 4 then ends after é, suffix 2 keeps "ef", and "Z" replaces
  // "cd".
  ASSERT_TRUE(trimmed.ok());
  EXPECT_EQ(**trimmed, "\x1b" "c\u00e9" "Zef");
  // An unchanged text makes nothing new.
  auto same = apply_change({1, 4, base.size() - 5, "a", std::nullopt}, base);
  // Prefix 4, the same "a" and suffix 5 add up to the 10 bytes already held.
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);

  const std::string big(kCheckpointMaxBytes - 1, 'a');
  // This lands exactly on the limit, which is still allowed; one more byte is refused.
  EXPECT_TRUE(apply_change({1, big.size(), 0, "b", std::nullopt}, big).ok());
  auto too_large = apply_change({1, big.size(), 0, "bc", std::nullopt}, big);
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(), "checkpoint delta too large");
}

TEST(CheckpointEncoder, SuccessiveSnapshotsOfATerminalRebuildItsText) {
  Emulator host = testing::make_emulator(60, 10);
  host.set_page_cache(true);
  CheckpointEncoder encoder(true);
  std::string held;
  std::size_t change_bytes = 0;
  for (int step = 0; step < 200; ++step) {
    host.feed("step " + std::to_string(step) + " \x1b[3" + std::to_string(step % 8) +
              "mcoloured\x1b[m output\r\n");
    // Steps 49, 99, 149 and 199 enter and leave the alternate screen, so later texts must also
    // cover a terminal that has used it.
    if (step % 50 == 49) host.feed("\x1b[?1049htop-like\x1b[5;5Hscreen\x1b[?1049l");
    auto snapshot = host.snapshot_inner(true, false);
    ASSERT_TRUE(snapshot.ok());
    // The encoder finds its base by session id, so the id must stay the same over all steps.
    snapshot->session_id = 1;
    snapshot->revision = static_cast<std::uint64_t>(step) + 1;
    auto frame = encoder.encode(*snapshot);
    ASSERT_TRUE(frame.ok());
    if (const auto* change = std::get_if<Change>(&frame->update))
      change_bytes += change->text.size();
    // Each result is the base of the next step, so a wrong byte would carry on instead of being
    // hidden by a fresh start.
    held = applied(*frame, held);
    // Comparing inside ASSERT_TRUE keeps a failure from printing both whole texts.
    ASSERT_TRUE(held == *snapshot->checkpoint) << "step " << step;
  }
  // Changes carry what changed, not the text.
  EXPECT_LT(change_bytes, 200 * held.size() / 10);
}

} // namespace
} // namespace terminal_engine
