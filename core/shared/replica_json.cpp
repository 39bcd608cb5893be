// Both wire forms of replica frames: the binary body and the JSON of the Replica event.
#include "core/shared/replica_frame.h"

#include <boost/endian/conversion.hpp>

#include "core/terminal/terminal_json.h"
#include "core/text/fit_text.h"

namespace core::shared::replication {

using json::field;

namespace {

// The update of a binary header: the change without its text, which follows the header.
struct ChangeHeader {
  // Revision and lengths come from the header; the text of the change is joined to them only in
  // from_body().
  std::uint64_t base_revision = 0;
  std::uint64_t prefix = 0;
  std::uint64_t suffix = 0;
  std::optional<Trim> trim;
};
using UpdateKind = std::variant<std::monostate, ChangeHeader>;

// The JSON part of a binary body. from_body() parses into this first and then builds the
// ReplicaFrame from it and the text bytes that follow.
struct ReplicaHeader {
  std::uint16_t version = 0;
  terminal::TerminalSnapshot metadata;
  UpdateKind update;
};

// Both readers below test for index 0 to mean Full, so the order of these names matters as much as
// their spelling.
constexpr std::string_view kUpdateNames[] = {"Full", "Change"};
constexpr json::Variants kCheckpointUpdate{"CheckpointUpdate", kUpdateNames};
constexpr json::Variants kUpdateKind{"UpdateKind", kUpdateNames};

// Full has no data in a header, so it is read as a bare variant and kept as monostate.
bool read_update_kind(json::Reader& r, UpdateKind& out) {
  return r.read_enum(kUpdateKind, [&](json::VariantReader& v) {
    if (v.index() == 0) {
      out = std::monostate{};
      return v.unit();
    }
    // The alternative must exist before the fields can bind to its members.
    auto& c = out.emplace<ChangeHeader>();
    return v.fields({field("base_revision", c.base_revision), field("prefix", c.prefix),
                     field("suffix", c.suffix), field("trim", c.trim).defaulted()});
  });
}

bool read_header(json::Reader& r, ReplicaHeader& out) {
  return r.read_struct("ReplicaHeader", {field("version", out.version),
                                         field("metadata", out.metadata),
                                         field("update", out.update, read_update_kind)});
}

// The binary header passes false, because its text travels as raw bytes after the JSON; the event
// form passes true.
void write_change_fields(json::Writer& w, const Change& c, bool with_text) {
  w.begin_object();
  w.field("base_revision", c.base_revision);
  w.field("prefix", c.prefix);
  w.field("suffix", c.suffix);
  if (with_text) w.field("text", c.text);
  w.field_if_some("trim", c.trim);
  w.end_object();
}

} // namespace

bool read_json(json::Reader& r, Trim& out) {
  return r.read_struct("Trim", {field("at", out.at), field("len", out.len)});
}

void write_json(json::Writer& w, const Trim& v) {
  w.begin_object();
  w.field("at", v.at);
  w.field("len", v.len);
  w.end_object();
}

bool read_json(json::Reader& r, CheckpointUpdate& out) {
  return r.read_enum(kCheckpointUpdate, [&](json::VariantReader& v) {
    if (v.index() == 0) return v.value(out.emplace<Full>().text);
    auto& c = out.emplace<Change>();
    return v.fields({field("base_revision", c.base_revision), field("prefix", c.prefix),
                     field("suffix", c.suffix), field("text", c.text),
                     field("trim", c.trim).defaulted()});
  });
}

void write_json(json::Writer& w, const CheckpointUpdate& v) {
  if (const auto* full = std::get_if<Full>(&v)) {
    w.begin_variant("Full");
    w.value(full->text);
  } else {
    w.begin_variant("Change");
    write_change_fields(w, std::get<Change>(v), true);
  }
  w.end_variant();
}

bool read_json(json::Reader& r, ReplicaFrame& out) {
  return r.read_struct("ReplicaFrame", {field("version", out.version),
                                        field("metadata", out.metadata),
                                        field("update", out.update)});
}

void write_json(json::Writer& w, const ReplicaFrame& v) {
  w.begin_object();
  w.field("version", v.version);
  w.field("metadata", v.metadata);
  w.field("update", v.update);
  w.end_object();
}

// Layout: four bytes of header length, the JSON header, then the text unescaped. A 300-byte header
// (00 00 01 2C) with 1000 bytes of text makes 1304 bytes.
Result<std::string> ReplicaFrame::body() const {
  const auto* change = std::get_if<Change>(&update);
  const std::string& text = change ? change->text : std::get<Full>(update).text;
  std::string out;
  // Room for the length, 1024 bytes of header and the text; a longer header only makes the string
  // grow.
  out.reserve(text.size() + 1028);
  // Holds the place of the length, which is known only once the header is written.
  out.append(4, '\0');
  {
    json::Writer w(out);
    w.begin_object();
    w.field("version", version);
    w.field("metadata", metadata);
    w.key("update");
    if (change) {
      w.begin_variant("Change");
      write_change_fields(w, *change, false);
      w.end_variant();
    } else {
      w.unit_variant("Full");
    }
    w.end_object();
    if (!w.ok()) return w.error().context("encode a replica frame's header");
  }
  const std::size_t header = out.size() - 4;
  if (header > UINT32_MAX) return Error("a replica frame's header is too long");
  // data() is taken here, after the writer has finished, since growth may have moved the buffer.
  boost::endian::store_big_u32(reinterpret_cast<unsigned char*>(out.data()),
                               static_cast<std::uint32_t>(header));
  out.append(text);
  return out;
}

Result<ReplicaFrame> ReplicaFrame::from_body(std::string body) {
  // Also keeps size() - 4 below from wrapping round.
  if (body.size() < 4) return Error("a replica frame's body is too short");
  const std::size_t h =
      boost::endian::load_big_u32(reinterpret_cast<const unsigned char*>(body.data()));
  // Subtracting from the size avoids overflow in h + 4. A 10-byte body allows h up to 6.
  if (h > body.size() - 4) return Error("a replica frame's header runs past its body");

  ReplicaHeader header;
  {
    // The reader looks into body itself, so parsing has to end before the erase below. finish()
    // refuses anything left over after the header object.
    json::Reader r(std::string_view(body).substr(4, h));
    if (!read_header(r, header) || !r.finish()) {
      return r.to_error().context("invalid replica frame header");
    }
  }
  if (body.size() - 4 - h > kMaxText) return Error("replica frame text too large");
  // The text moves to the front of the body's own buffer: up to 16 MiB, never copied elsewhere.
  body.erase(0, 4 + h);
  if (!is_valid_utf8(body)) {
    return Error("invalid UTF-8 in the text").context("checkpoint text is not UTF-8");
  }

  ReplicaFrame frame;
  frame.version = header.version;
  frame.metadata = std::move(header.metadata);
  if (const auto* c = std::get_if<ChangeHeader>(&header.update)) {
    // Filled by position: prefix and suffix have the same type, so swapping them would still
    // compile.
    frame.update = Change{c->base_revision, c->prefix, c->suffix, std::move(body), c->trim};
  } else {
    frame.update = Full{std::move(body)};
  }
  return frame;
}

} // namespace core::shared::replication
