// The path a tracked reader reports for its first failure, and the syntax/shape split.

#include "core/json/path_tracking.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/json.h"

namespace core::json {
namespace {

// Reads broken documents through a tracked Reader and checks which path PathTracking reports and
// whether it calls the failure a syntax one. Kind offers two variants, `line` holding a Shape and
// `dot` holding a Point, so a failure can sit below a variant name, a member, a list index or a
// map key. The tracker is attached before the read and asked only after the read or finish() has
// failed.
struct Point {
  std::uint32_t x = 0;
  std::optional<std::string> label;
};
bool read_json(Reader& r, Point& v) {
  return r.read_struct("Point", {field("x", v.x), field("label", v.label)});
}
struct Shape {
  std::vector<Point> points;
  std::map<std::string, Point> named;
};
bool read_json(Reader& r, Shape& v) {
  return r.read_struct("Shape", {field("points", v.points), field("named", v.named)});
}
constexpr std::string_view kKindNames[] = {"line", "dot"};
// The names stand in the order of the alternatives in Kind: index 0, `line`, must stay Shape.
constexpr Variants kKind{"Kind", kKindNames};
using Kind = std::variant<Shape, Point>;
bool read_json(Reader& r, Kind& v) {
  return r.read_enum(kKind, [&](VariantReader& variant) {
    if (variant.index() == 0) return variant.value(v.emplace<0>());
    return variant.value(v.emplace<1>());
  });
}

TEST(JsonPathTracking, PathOfTheFirstFailure) {
  struct Case {
    std::string text;
    std::string path;
    bool syntax;
  };
  // The path stops at what was open: a missing or duplicate field names its record, and a skipped
  // list gives no index.
  const std::vector<Case> cases = {
      {R"({"line":{"points":[{"x":1},{"x":"2"}],"named":{}}})", "line.points[1].x", false},
      {R"({"line":{"named":{"a":{"x":1},"b":{"x":-1}},"points":[]}})", "line.named.b.x", false},
      {R"({"line":{"points":[]}})", "line", false},               // missing field
      {R"({"dot":{"x":1,"x":2}})", "dot", false},                 // duplicate field
      {R"({"dot":["1"]})", "dot[0]", false},                      // array form
      {R"({"dot":{"x":1,"skipped":[1,}}})", "dot.skipped", true}, // inside an unknown member
      {R"({"circle":{}})", "circle", false},                      // unknown variant
      {R"("dot")", "dot", false},                                 // bare name of a newtype
      {R"({"dot":{"x":1}} x)", "", true},                         // trailing text
      {R"({"dot":{"x":1},"line":{}})", "", true},                 // a second variant
      {R"({"line":{"points":[{"x":1})", "line.points", true},     // early end
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    PathTracking tracking(r);
    Kind kind;
    // finish() matters for the trailing-text case, where the value itself reads well.
    ASSERT_FALSE(r.read(kind) && r.finish()) << c.text;
    EXPECT_EQ(tracking.failure_path(), c.path) << c.text << ": " << r.error().text();
    EXPECT_EQ(tracking.syntax_failure(), c.syntax) << c.text << ": " << r.error().text();
  }
}

TEST(JsonPathTracking, OnlyTheTrackedReaderIsFollowed) {
  Reader tracked(R"({"dot":{"x":true}})");
  PathTracking tracking(tracked);
  Reader other(R"({"line":{"points":[{"x":"no"}],"named":{}}})");
  Kind kind;
  // This fails first, at another path, which must not reach the tracker of the other reader.
  EXPECT_FALSE(other.read(kind));
  EXPECT_FALSE(tracked.read(kind));
  EXPECT_EQ(tracking.failure_path(), "dot.x");
}

} // namespace
} // namespace core::json
