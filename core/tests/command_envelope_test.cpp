// The command envelope: the forms a command takes on the wire, and the exact text and place of
// every way a payload can be refused.

#include "core/commands/client_command.h"

#include "core/json/json.h"
#include "core/tests/support/envelope_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::shared {
namespace {

// Gives the refusal text, or "read as" and the command's name if the payload was accepted, so a
// row that should have been refused fails with a readable difference.
std::string read_error(std::string_view payload) {
  auto command = ClientCommand::deserialize(payload);
  if (command.ok()) return "read as " + std::string(command->name());
  return command.error().message();
}

using core::testing::written;

// Built from kClientCommandNames in its own order, so the long expected texts follow the list when
// a command is added.
std::string all_names() {
  std::string names;
  for (std::string_view name : kClientCommandNames) {
    if (!names.empty()) names += ", ";
    names += "`" + std::string(name) + "`";
  }
  return names;
}

TEST(CommandEnvelope, RefusedPayloadsGiveTheirTextAndPlace) {
  const std::string bom = "\xEF\xBB\xBF";
  // Columns count from 1 and start again after a newline. A missing field is placed at the closing
  // brace: in {"Attach":{}} that is column 12. A second command in the same object is placed at
  // the end of the first one's value, column 26 after {"Attach":{"session_id":7}. A bare name that
  // needs fields is refused without a place, even when more text follows. 18446744073709551616 is
  // one past the largest u64 and is therefore reported as a floating point number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {R"("List" x)", "trailing characters at line 1 column 8"},
      {R"("Attach")", "invalid type: unit variant, expected struct variant"},
      {R"("OpenPaths")", "invalid type: unit variant, expected struct variant"},
      {R"("Attach" x)", "invalid type: unit variant, expected struct variant"},
      {R"("list")",
       "unknown variant `list`, expected one of " + all_names() + " at line 1 column 6"},
      {R"({"Nope":{}})",
       "unknown variant `Nope`, expected one of " + all_names() + " at line 1 column 7"},
      {R"({"attach":{"session_id":7}})",
       "unknown variant `attach`, expected one of " + all_names() + " at line 1 column 9"},
      {R"({"List":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"List":1})", "invalid type: integer `1`, expected unit at line 1 column 9"},
      {"{}", "expected value at line 1 column 2"},
      {R"({"List":null,"List":null})", "expected value at line 1 column 12"},
      {R"({"Attach":{"session_id":7},"Detach":{"session_id":7}})",
       "expected value at line 1 column 26"},
      {R"({"List":null)", "EOF while parsing an object at line 1 column 12"},
      {R"({"List" null})", "expected `:` at line 1 column 9"},
      {"{5:1}", "key must be a string at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {bom + R"("List")", "expected value at line 1 column 1"},
      {R"({"Attach":null})",
       "invalid type: null, expected struct variant ClientCommand::Attach at line 1 column 14"},
      {R"({"Attach":{}})", "missing field `session_id` at line 1 column 12"},
      {"{\"Attach\":\n{}}", "missing field `session_id` at line 2 column 2"},
      {R"({"Attach":[]})", "invalid length 0, expected struct variant ClientCommand::Attach with 1 "
                           "element at line 1 column 12"},
      {R"({"Attach":[7,8]})", "trailing characters at line 1 column 14"},
      {R"({"Attach":[7,]})", "trailing comma at line 1 column 14"},
      {R"({"Hello":[]})", "invalid length 4, expected struct variant ClientCommand::Hello with 14 "
                          "elements at line 1 column 11"},
      {R"({"Attach":{"session_id":1,"session_id":2}})",
       "duplicate field `session_id` at line 1 column 38"},
      {R"({"Attach":{"session_id":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"Attach":{"session_id":1.5}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 27"},
      {R"({"Attach":{"session_id":"7"}})",
       R"(invalid type: string "7", expected u64 at line 1 column 27)"},
      {R"({"Attach":{"session_id":18446744073709551616}})",
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 44"},
      {R"({"CloseFiles":{"files":4294967296}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"Attach":{"session_id":7}} {"Attach":{"session_id":7}})",
       "trailing characters at line 1 column 29"},
  };
  for (const auto& [payload, error] : cases)
    EXPECT_EQ(read_error(payload), error) << payload;
}

TEST(CommandEnvelope, AcceptedForms) {
  const std::vector<std::pair<std::string, ClientCommand>> cases = {
      {R"("List")", command::List{}},
      {" \t\r\n\"List\" \n", command::List{}},
      {R"({"List":null})", command::List{}},
      {R"({ "List" : null })", command::List{}},
      {R"({"Li\u0073t":null})", command::List{}},
      {R"({"Attach":{"session_id":7}})", command::Attach{7}},
      {R"({"Attach":[7]})", command::Attach{7}},
      {"{\"Attach\":{\"session_id\":7}} \n\n ", command::Attach{7}},
      {R"({"Attach":{"session_id":18446744073709551615}})", command::Attach{18446744073709551615u}},
      {R"({"Attach":{"session_id":7,"extra":[1,{"a":null}]}})", command::Attach{7}},
      {R"({"Attach":{"extra":[[[[{"a":[]}]]]],"session_id":7}})", command::Attach{7}},
      {R"({"CloseFiles":{"files":4294967295}})", command::CloseFiles{4294967295u}},
      {R"({"OpenPaths":{}})", command::OpenPaths{}},
      {R"({"OpenPaths":[]})", command::OpenPaths{}},
  };
  for (const auto& [payload, expected] : cases) {
    auto command = ClientCommand::deserialize(payload);
    // Stops before the result is dereferenced; the streamed error text is evaluated only when the
    // check fails.
    ASSERT_TRUE(command.ok()) << payload << ": " << command.error().message();
    EXPECT_EQ(*command, expected) << payload;
  }
}

// Values of unknown keys are skipped without recursion and without spending the nesting budget.
TEST(CommandEnvelope, DeepUnknownValueIsSkipped) {
  // Both depths are far past the limit of 128 that holds for containers that are read, and the
  // larger one would put heavy demands on the stack of a recursive skip.
  for (std::size_t depth : {500u, 500000u}) {
    std::string payload = R"({"Attach":{"session_id":7,"deep":)";
    payload += std::string(depth, '[') + std::string(depth, ']') + "}}";
    auto command = ClientCommand::deserialize(payload);
    ASSERT_TRUE(command.ok()) << depth << ": " << command.error().message();
    EXPECT_EQ(*command, ClientCommand(command::Attach{7}));
  }
}

// Containers that are read count: the command's own object is the first, and the one that would
// be the 128th open at once is refused. A layout of nested splits reaches that depth.
TEST(CommandEnvelope, NestingLimit) {
  // Builds a SaveLayout payload whose tree is nested `splits` deep. Each pass moves the tree so
  // far into a new split beside an empty block, so only one side deepens and the text grows evenly
  // with the depth. Zero splits give a single terminal.
  const auto save_layout = [](int splits) {
    workspace::BlockLayout tree;
    tree.kind = workspace::BlockLayout::Terminal{1};
    for (int i = 0; i < splits; ++i) {
      workspace::BlockLayout split;
      split.kind = workspace::BlockLayout::Split{workspace::SplitDirection::Horizontal, 0.5f,
                                                 std::move(tree), workspace::BlockLayout{}};
      tree = std::move(split);
    }
    workspace::SessionLayout layout;
    layout.tabs.emplace_back().panes = std::move(tree);
    std::string text = R"({"SaveLayout":{"revision":1,"layout":)";
    // EXPECT rather than ASSERT: a failing ASSERT returns without a value, which a lambda
    // returning a string cannot do.
    EXPECT_TRUE(json::append(text, layout).ok());
    return text + "}}";
  };
  // The containers open just before `column`, strings aside.
  const auto open_at = [](std::string_view text, std::size_t column) {
    int open = 0;
    bool in_string = false;
    // The reported column counts from 1 while i counts from 0, so a bracket standing at that
    // column is itself included in the count.
    for (std::size_t i = 0; i < column; ++i) {
      const char c = text[i];
      if (in_string) {
        // Steps over the escaped character, so that \" does not end the string.
        if (c == '\\')
          ++i;
        else if (c == '"')
          in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++open;
      } else if (c == '}' || c == ']') {
        --open;
      }
    }
    return open;
  };
  // Each split opens a few containers; 30 stay well inside the limit.
  int splits = 30;
  // Shows that the starting depth is accepted, so the search below really crosses from accepted to
  // refused.
  ASSERT_TRUE(ClientCommand::deserialize(save_layout(splits)).ok());
  while (ClientCommand::deserialize(save_layout(splits)).ok())
    ++splits;
  // Each split opens more than one container, so the limit has to be met in fewer than 127 splits.
  ASSERT_LT(splits, 127);
  const std::string text = save_layout(splits);
  const std::string error = ClientCommand::deserialize(text).error().message();
  const std::string prefix = "recursion limit exceeded at line 1 column ";
  // The search stops at a refusal of whatever kind; this makes sure it was the nesting limit
  // before the column is cut from the text.
  ASSERT_TRUE(error.starts_with(prefix)) << error;
  EXPECT_EQ(open_at(text, std::stoul(error.substr(prefix.size()))), 128);
}

TEST(CommandEnvelope, Writer) {
  EXPECT_EQ(written(command::List{}), R"("List")");
  EXPECT_EQ(written(command::ClosePaths{}), R"("ClosePaths")");
  EXPECT_EQ(written(command::Attach{7}), R"({"Attach":{"session_id":7}})");
  // With no field set the braces are still written, since the reader refuses the bare name for
  // this command. ClosePaths, in contrast, is written as its name alone.
  EXPECT_EQ(written(command::OpenPaths{}), R"({"OpenPaths":{}})");
  // The quote, the newline and the control byte 0x01 are escaped; 0x7f and the two bytes of é go
  // out as they are.
  EXPECT_EQ(written(command::Rename{1, "\"\n\x01\x7f\xC3\xA9"}),
            "{\"Rename\":{\"session_id\":1,\"name\":\"\\\"\\n\\u0001\x7f\xC3\xA9\"}}");
}

TEST(CommandEnvelope, SerializeAppends) {
  // The leading x has to survive: serialize() adds to the buffer, so a caller reusing one must
  // clear it first.
  std::string out = "x";
  ASSERT_TRUE(ClientCommand::serialize(command::List{}, out).ok());
  EXPECT_EQ(out, R"(x"List")");
}

TEST(CommandEnvelope, IndexAndName) {
  // Indexes run from 0 to 90. Pinning the first, the last and one between them makes an insertion
  // or a move that shifts any of these show up here.
  EXPECT_EQ(kClientCommandNames.size(), 91u);
  const ClientCommand hello = command::Hello{};
  EXPECT_EQ(hello.index(), 27u);
  EXPECT_EQ(hello.name(), "Hello");
  EXPECT_EQ(ClientCommand(command::ListListening{}).index(), 90u);
  EXPECT_EQ(ClientCommand(command::StartExecution{}).index(), 0u);
}

} // namespace
} // namespace core::shared
