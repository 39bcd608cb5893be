/*
 * Checks how a failure travels outward through Result: TRY hands it to the caller, each context()
 * call adds an outer layer, and the coded or system error at the root stays reachable through
 * them. The small functions at the top produce the failures, and the tests read the chain back as
 * a message, a joined line and a report. The last test turns message texts and wire names into
 * error codes.
 */
#include "core/error/result.h"

#include <gtest/gtest.h>

namespace core {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error("'{}' is not a digit", c);
  return c - '0';
}

// TRY returns the failure from here, so the loop ends at the first bad character: "1x3" fails at
// 'x' and the '3' is not looked at. An empty text sums to 0.
Result<int> sum(std::string_view text) {
  int total = 0;
  for (char c : text) total += TRY(parse_digit(c).context("read a digit"));
  return total;
}

Result<void> find_terminal(std::uint64_t id) {
  return Error(CodedError{ErrorCode::TerminalNotFound, "session does not exist"});
}

TEST(ErrorChain, FindsCodedErrorThreeContextsDeep) {
  // Contexts stack from the inside out: the one added last is what message() gives, and joined()
  // runs from it down to the root.
  Result<void> r = std::move(find_terminal(7).context("attach terminal 7"))
                       .context("handle Attach")
                       .context("serve connection");
  ASSERT_FALSE(r.ok());
  const CodedError* coded = r.error().coded();
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->code, ErrorCode::TerminalNotFound);
  EXPECT_EQ(r.error().message(), "serve connection");
  EXPECT_EQ(r.error().joined(),
            "serve connection: handle Attach: attach terminal 7: session does not exist");
  EXPECT_EQ(r.error().report(), "Error: serve connection\n\nCaused by:\n"
                                "    0: handle Attach\n"
                                "    1: attach terminal 7\n"
                                "    2: session does not exist");
}

TEST(ErrorChain, ReportForms) {
  // The report's form depends on the number of causes: none leaves out the "Caused by" part, a
  // single one is indented without a number, and several are numbered from 0.
  EXPECT_EQ(Error("alone").report(), "Error: alone");
  EXPECT_EQ(Error("root").context("restore saved terminal").report(),
            "Error: restore saved terminal\n\nCaused by:\n    root");
}

TEST(ErrorChain, DisplayOfCodedErrorIsItsMessage) {
  Error e(CodedError{ErrorCode::Other, "session does not exist"});
  EXPECT_EQ(e.message(), "session does not exist");
  // The fallback is for errors without a code; a carried code of Other still wins over it.
  EXPECT_EQ(e.code_or(ErrorCode::BlockNotInWindow), ErrorCode::Other);
  EXPECT_EQ(Error("plain").coded(), nullptr);
  EXPECT_EQ(CodedError({ErrorCode::TerminalNotFound, "a \"b\"\n"}).debug_string(),
            "CodedError { code: TerminalNotFound, message: \"a \\\"b\\\"\\n\" }");
}

TEST(ErrorChain, SystemErrorsKeepTheirCode) {
  // The added context must not hide the errno value, and the system's own text stays last in the
  // chain.
  Error e = Error::from_errno(ENOENT).context("open workspace.json");
  EXPECT_EQ(e.system_error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.chain().back(), "No such file or directory");
}

TEST(Result, TryPropagatesAndContextIsAdded) {
  EXPECT_EQ(sum("123").value(), 6);
  auto r = sum("1x3");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "read a digit: 'x' is not a digit");
}

TEST(ErrorCode, LegacyMessages) {
  const std::string block = "block ";
  const std::string tail = " is no longer available in this window";
  // The whole text must match, including case, spaces and the final character. The block number is
  // read as an unsigned 64-bit value: leading zeros and one plus sign are accepted,
  // 18446744073709551615 (2^64 - 1) still fits, and one more falls back to Other.
  struct Case {
    std::string text;
    ErrorCode code;
  } cases[] = {
      {"session does not exist", ErrorCode::TerminalNotFound},
      {"Session does not exist", ErrorCode::Other},
      {"session does not exist.", ErrorCode::Other},
      {" session does not exist", ErrorCode::Other},
      {block + "7" + tail, ErrorCode::BlockNotInWindow},
      {block + "0007" + tail, ErrorCode::BlockNotInWindow},
      {block + "+7" + tail, ErrorCode::BlockNotInWindow},
      {block + "18446744073709551615" + tail, ErrorCode::BlockNotInWindow},
      {block + "18446744073709551616" + tail, ErrorCode::Other},
      {block + "-7" + tail, ErrorCode::Other},
      {block + "+" + tail, ErrorCode::Other},
      {block + tail, ErrorCode::Other},
      {block + "7a" + tail, ErrorCode::Other},
      {block + " 7" + tail, ErrorCode::Other},
      {block + "7" + tail + ".", ErrorCode::Other},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_code_from_legacy_message(c.text), c.code) << c.text;
  }
  // Wire names are case-sensitive, and a name that matches no code becomes Other.
  EXPECT_EQ(error_code_from_wire_name("terminal_not_found"), ErrorCode::TerminalNotFound);
  EXPECT_EQ(error_code_from_wire_name("Terminal_Not_Found"), ErrorCode::Other);
  EXPECT_EQ(error_code_wire_name(ErrorCode::BlockNotInWindow), "block_not_in_window");
}

} // namespace
} // namespace core
