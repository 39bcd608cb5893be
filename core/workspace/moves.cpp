/*
 * Codes the parts of a move request as JSON: what moves, where it goes and which block it lands
 * beside. The readers for variants choose the alternative by its index in a name list, fill it in
 * place and pass on the reader's success, while the writers spell out the same names. Whether the
 * tabs, sessions and blocks exist is not checked here; move_on does that against the document.
 */
#include "core/workspace/moves.h"

namespace core::workspace {
namespace {
// Order matters here and in kMoveToNames: the readers take index 0 as the first alternative and
// anything else as the second.
constexpr std::string_view kMovingNames[] = {"Tab", "Block"};
constexpr json::Variants kMoving{"Moving", kMovingNames};
constexpr std::string_view kMoveToNames[] = {"NewTab", "IntoTab"};
constexpr json::Variants kMoveTo{"MoveTo", kMoveToNames};
} // namespace

bool read_json(json::Reader& r, Moving& v) {
  return r.read_enum(kMoving, [&](json::VariantReader& variant) {
    // A whole tab is coded as its bare number, not as an object with fields, and the writer does
    // the same.
    if (variant.index() == 0) return variant.value(v.what.emplace<Moving::Tab>().tab);
    auto& b = v.what.emplace<Moving::Block>();
    return variant.fields({json::field("tab", b.tab), json::field("block", b.block)});
  });
}

void write_json(json::Writer& w, const Moving& v) {
  if (const auto* t = std::get_if<Moving::Tab>(&v.what)) {
    w.begin_variant("Tab");
    w.value(t->tab);
    w.end_variant();
    return;
  }
  const auto& b = std::get<Moving::Block>(v.what);
  w.begin_variant("Block");
  w.begin_object();
  w.field("tab", b.tab);
  w.field("block", b.block);
  w.end_object();
  w.end_variant();
}

bool read_json(json::Reader& r, Beside& v) {
  return r.read_struct("Beside",
                       {json::field("block", v.block), json::field("direction", v.direction)});
}

void write_json(json::Writer& w, const Beside& v) {
  w.begin_object();
  w.field("block", v.block);
  w.field("direction", v.direction);
  w.end_object();
}

bool read_json(json::Reader& r, MoveTo& v) {
  return r.read_enum(kMoveTo, [&](json::VariantReader& variant) {
    if (variant.index() == 0) {
      auto& n = v.to.emplace<MoveTo::NewTab>();
      return variant.fields(
          {json::field("session", n.session), json::field("position", n.position).defaulted()});
    }
    auto& t = v.to.emplace<MoveTo::IntoTab>();
    // A missing `beside` reads as none, which move_on accepts only when the block comes from
    // another tab.
    return variant.fields({json::field("tab", t.tab), json::field("beside", t.beside).defaulted()});
  });
}

void write_json(json::Writer& w, const MoveTo& v) {
  if (const auto* n = std::get_if<MoveTo::NewTab>(&v.to)) {
    w.begin_variant("NewTab");
    w.begin_object();
    w.field("session", n->session);
    w.field_if_some("position", n->position);
    w.end_object();
    w.end_variant();
    return;
  }
  const auto& t = std::get<MoveTo::IntoTab>(v.to);
  w.begin_variant("IntoTab");
  w.begin_object();
  w.field("tab", t.tab);
  w.field_if_some("beside", t.beside);
  w.end_object();
  w.end_variant();
}

} // namespace core::workspace
