/*
 * Maps the fields of the connection commands to and from JSON. Each `read` ties field names to
 * members, and the matching `write` emits them in the same order; that order is part of the
 * format, since the array form goes by position. What `write` may leave out is marked defaulted in
 * `read`, so a shortened text still reads back. Hello and Enroll also keep credentials out of
 * reading errors.
 */
#include "core/commands/connection_commands.h"

#include "core/commands/withheld.h"
#include "core/json/error_code_json.h"
#include "core/shared/shared_json.h"

namespace core::shared::command {

using json::field;

bool Hello::read(json::VariantReader& v) {
  // The token or the grant sent one place off in the array form lands on a flag or the version;
  // those fields fail without echoing the text they found.
  constexpr auto flag = read_withheld<bool>;
  // Counting from 0, version is 4, auth_token 5, clipboard 6, grant 7 and deflate 8. A token
  // shifted by one place lands on version or clipboard, a grant on clipboard or deflate, hence the
  // withholding readers there.
  return v.fields({
      field("attention", attention, flag).defaulted(),
      field("program_attention", program_attention, flag).defaulted(),
      field("view_control", view_control, flag).defaulted(),
      field("execution_view", execution_view, flag).defaulted(),
      field("version", version, read_withheld<std::uint16_t>),
      field("auth_token", auth_token),
      field("clipboard", clipboard, flag).defaulted(),
      field("grant", grant).defaulted(),
      field("deflate", deflate, flag).defaulted(),
      field("unknown_blocks", unknown_blocks, flag).defaulted(),
      field("raw_frames", raw_frames, flag).defaulted(),
      field("trims", trims, flag).defaulted(),
      field("tabs", tabs, flag).defaulted(),
      field("account", account).defaulted(),
  });
}

// Version and token are written even when zero or empty, because `read` requires them. With no
// flag set and no optional given, they are the only two fields in the text.
void Hello::write(json::Writer& w) const {
  w.field_if_true("attention", attention);
  w.field_if_true("program_attention", program_attention);
  w.field_if_true("view_control", view_control);
  w.field_if_true("execution_view", execution_view);
  w.field("version", version);
  w.field("auth_token", auth_token);
  w.field_if_true("clipboard", clipboard);
  w.field_if_some("grant", grant);
  w.field_if_true("deflate", deflate);
  w.field_if_true("unknown_blocks", unknown_blocks);
  w.field_if_true("raw_frames", raw_frames);
  w.field_if_true("trims", trims);
  w.field_if_true("tabs", tabs);
  w.field_if_some("account", account);
}

bool Enroll::read(json::VariantReader& v) {
  // The grant sent in the place of the keys must not be echoed either.
  const auto keys_withheld = [](json::Reader& r, std::vector<grant::GrantKey>& out) {
    // An array that skips `keys` puts the grant at this position, so a string is caught before
    // read_seq gets to see it.
    if (r.peek() == json::Reader::Next::String) return fail_withheld_string(r, "a sequence");
    // Elements are appended below, so keys already in the vector would otherwise stay in front of
    // the new ones.
    out.clear();
    return r.read_seq(json::Expected{"a sequence"}, [&] {
      // Covers a grant wrapped in a list, where the outer check sees a sequence and lets it
      // through.
      if (r.peek() == json::Reader::Next::String) {
        return fail_withheld_string(r, "struct GrantKey");
      }
      // The key is built in place, so a failure leaves a partial element behind; read_variant then
      // drops the whole command.
      return r.read(out.emplace_back());
    });
  };
  // The unary plus turns the captureless lambda into a plain function pointer, the same kind of
  // argument as the readers used in Hello.
  return v.fields({
      field("issuer", issuer),
      field("keys", keys, +keys_withheld),
      field("grant", grant),
  });
}
void Enroll::write(json::Writer& w) const {
  w.field("issuer", issuer);
  w.field("keys", keys);
  w.field("grant", grant);
}

bool ReportView::read(json::VariantReader& v) { return v.fields({field("view", view)}); }
void ReportView::write(json::Writer& w) const { w.field("view", view); }

bool ControlView::read(json::VariantReader& v) {
  return v.fields({field("block", block), field("client", client), field("operation", operation)});
}
// `client` is written even when it holds nothing, since `read` doesn't mark it defaulted.
void ControlView::write(json::Writer& w) const {
  w.field("block", block);
  w.field("client", client);
  w.field("operation", operation);
}

bool ViewApplied::read(json::VariantReader& v) {
  return v.fields({
      field("request", request),
      field("view", view),
      field("error", error),
      field("code", code).defaulted(),
  });
}
// An empty `error` is still written, while an empty `code` is left out; only `code` is defaulted
// in `read`.
void ViewApplied::write(json::Writer& w) const {
  w.field("request", request);
  w.field("view", view);
  w.field("error", error);
  w.field_if_some("code", code);
}

bool IdentifyView::read(json::VariantReader& v) { return v.fields({field("key", key)}); }
void IdentifyView::write(json::Writer& w) const { w.field("key", key); }

bool Resync::read(json::VariantReader& v) { return v.fields({field("session_id", session_id)}); }
void Resync::write(json::Writer& w) const { w.field("session_id", session_id); }

} // namespace core::shared::command
