// JSON forms of what windows send about terminals (input events, commands to run) and of the
// lifecycle events a host sends back.
#include "core/terminal/terminal_json.h"

namespace core::terminal {

using json::field;

// Nested in both the Key and the Mouse payload, so a renamed field here changes both forms.
bool read_json(json::Reader& r, Modifiers& out) {
  return r.read_struct("Modifiers", {field("shift", out.shift), field("control", out.control),
                                     field("alt", out.alt), field("super_key", out.super_key)});
}

void write_json(json::Writer& w, const Modifiers& v) {
  w.begin_object();
  w.field("shift", v.shift);
  w.field("control", v.control);
  w.field("alt", v.alt);
  w.field("super_key", v.super_key);
  w.end_object();
}

// Names stand in the order of the MouseKind enumerators. The reader and writer below get no other
// mapping between name and value, so a new or moved enumerator needs the same change here; the
// button and find-step tables follow the same rule.
constexpr std::string_view kMouseKindNames[] = {"Press", "Release", "Move", "WheelUp",
                                                "WheelDown"};
constexpr json::Variants kMouseKind{"MouseKind", kMouseKindNames};
constexpr std::string_view kMouseButtonNames[] = {"Left", "Middle", "Right", "None"};
constexpr json::Variants kMouseButton{"MouseButton", kMouseButtonNames};
constexpr std::string_view kFindStepNames[] = {"Refresh", "Next", "Previous", "Close"};
constexpr json::Variants kFindStep{"FindStep", kFindStepNames};

bool read_json(json::Reader& r, MouseKind& out) { return json::read_unit_enum(r, kMouseKind, out); }
void write_json(json::Writer& w, MouseKind v) { json::write_unit_enum(w, kMouseKind, v); }
bool read_json(json::Reader& r, MouseButton& out) {
  return json::read_unit_enum(r, kMouseButton, out);
}
void write_json(json::Writer& w, MouseButton v) { json::write_unit_enum(w, kMouseButton, v); }
bool read_json(json::Reader& r, FindStep& out) { return json::read_unit_enum(r, kFindStep, out); }
void write_json(json::Writer& w, FindStep v) { json::write_unit_enum(w, kFindStep, v); }

// Serves as the payload of the Find input event too, through the last case of the InputEvent
// reader and the last overload of InputWriter.
bool read_json(json::Reader& r, FindRequest& out) {
  return r.read_struct("FindRequest", {field("query", out.query), field("step", out.step)});
}

void write_json(json::Writer& w, const FindRequest& v) {
  w.begin_object();
  w.field("query", v.query);
  w.field("step", v.step);
  w.end_object();
}

// In the order of the InputEvent alternatives.
constexpr std::string_view kInputEventNames[] = {"Key",    "Text",   "Paste",    "Mouse",
                                                 "Focus",  "Scroll", "ScrollTo", "Find"};
constexpr json::Variants kInputEvent{"InputEvent", kInputEventNames};

// The position of the variant's name in kInputEventNames picks the case, and each case puts the
// matching alternative into `out` before parsing straight into it. A read that fails midway can
// therefore leave `out` with a new, partly filled alternative, so callers must go by the returned
// bool.
bool read_json(json::Reader& r, InputEvent& out) {
  return r.read_enum(kInputEvent, [&](json::VariantReader& v) {
    switch (v.index()) {
    case 0: {
      auto& key = out.emplace<KeyInput>();
      return v.fields({field("key", key.key), field("text", key.text),
                       field("modifiers", key.modifiers), field("repeat", key.repeat),
                       field("release", key.release)});
    }
    // Text, Paste, Focus, Scroll and ScrollTo carry their single member as a bare value, without
    // an object around it. InputWriter has to keep to the same shapes, or what is written could
    // not be read back.
    case 1:
      return v.value(out.emplace<TextInput>().text);
    case 2:
      return v.value(out.emplace<PasteInput>().text);
    case 3: {
      auto& mouse = out.emplace<MouseInput>();
      return v.fields({field("kind", mouse.kind), field("button", mouse.button),
                       field("col", mouse.col), field("row", mouse.row),
                       field("modifiers", mouse.modifiers)});
    }
    case 4:
      return v.value(out.emplace<FocusInput>().gained);
    case 5:
      return v.value(out.emplace<ScrollInput>().rows);
    case 6:
      return v.value(out.emplace<ScrollToInput>().rows);
    // Index 7, Find. A ninth name would land here too and be read as a FindRequest unless it gets
    // a case of its own.
    default:
      return v.value(out.emplace<FindRequest>());
    }
  });
}

namespace {

// Writes only the payload; the variant's name comes from the write_json that visits with it.
// std::visit needs a callable overload for each alternative, so adding one to InputEvent does not
// compile until it is handled here.
struct InputWriter {
  json::Writer& w;

  void operator()(const KeyInput& v) const {
    w.begin_object();
    w.field("key", v.key);
    w.field("text", v.text);
    w.field("modifiers", v.modifiers);
    w.field("repeat", v.repeat);
    w.field("release", v.release);
    w.end_object();
  }
  void operator()(const TextInput& v) const { w.value(v.text); }
  void operator()(const PasteInput& v) const { w.value(v.text); }
  void operator()(const MouseInput& v) const {
    w.begin_object();
    w.field("kind", v.kind);
    w.field("button", v.button);
    w.field("col", v.col);
    w.field("row", v.row);
    w.field("modifiers", v.modifiers);
    w.end_object();
  }
  void operator()(const FocusInput& v) const { w.value(v.gained); }
  void operator()(const ScrollInput& v) const { w.value(v.rows); }
  void operator()(const ScrollToInput& v) const { w.value(v.rows); }
  void operator()(const FindRequest& v) const { w.value(v); }
};

} // namespace

// The alternative's index picks the name: a PasteInput has index 2 and goes out as "Paste".
// Reordering either the variant or the table alone would label payloads wrongly.
void write_json(json::Writer& w, const InputEvent& v) {
  w.begin_variant(kInputEventNames[v.index()]);
  std::visit(InputWriter{w}, v);
  w.end_variant();
}

// In the order of the TerminalLifecycle alternatives, because the writer looks names up by
// v.index() and the reader switches on the same positions.
constexpr std::string_view kLifecycleNames[] = {"Ready", "Created", "Exited", "Closed"};
constexpr json::Variants kLifecycle{"TerminalLifecycle", kLifecycleNames};

// As with input events, the alternative is set before its payload is parsed, so `out` has already
// changed when a read fails.
bool read_json(json::Reader& r, TerminalLifecycle& out) {
  return r.read_enum(kLifecycle, [&](json::VariantReader& v) {
    switch (v.index()) {
    case 0:
      return v.value(out.emplace<LifecycleReady>().workspace);
    case 1:
      return v.value(out.emplace<LifecycleCreated>().terminal);
    case 2: {
      auto& exited = out.emplace<LifecycleExited>();
      return v.fields({field("session", exited.session), field("block", exited.block),
                       field("exit_code", exited.exit_code)});
    }
    // Index 3, Closed; the names above leave no other index for this branch.
    default: {
      auto& closed = out.emplace<LifecycleClosed>();
      return v.fields({field("session", closed.session), field("block", closed.block)});
    }
    }
  });
}

// Ready and Created write their one member as the bare payload, while Exited and Closed write an
// object, matching the cases of the reader.
void write_json(json::Writer& w, const TerminalLifecycle& v) {
  w.begin_variant(kLifecycleNames[v.index()]);
  if (const auto* ready = std::get_if<LifecycleReady>(&v)) {
    w.value(ready->workspace);
  } else if (const auto* created = std::get_if<LifecycleCreated>(&v)) {
    w.value(created->terminal);
  } else if (const auto* exited = std::get_if<LifecycleExited>(&v)) {
    w.begin_object();
    w.field("session", exited->session);
    w.field("block", exited->block);
    w.field("exit_code", exited->exit_code);
    w.end_object();
  } else {
    // Reached by elimination. An alternative added without its own branch would still compile, but
    // std::get would throw std::bad_variant_access here.
    const auto& closed = std::get<LifecycleClosed>(v);
    w.begin_object();
    w.field("session", closed.session);
    w.field("block", closed.block);
    w.end_object();
  }
  w.end_variant();
}

// Only fills in the fields; the limits on argv are a separate step, TerminalCommand::check().
// keep_open is marked as defaulted because the writer puts it out only when true.
bool read_json(json::Reader& r, TerminalCommand& out) {
  return r.read_struct("TerminalCommand",
                       {field("argv", out.argv), field("keep_open", out.keep_open).defaulted()});
}

void write_json(json::Writer& w, const TerminalCommand& v) {
  w.begin_object();
  w.field("argv", v.argv);
  w.field_if_true("keep_open", v.keep_open);
  w.end_object();
}

} // namespace core::terminal
