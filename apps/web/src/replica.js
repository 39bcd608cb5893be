// Replica frames: the host's updates of a terminal's checkpoint text, the terminal output that
// rebuilds its screen and scrollback when replayed into an emulator.
//
// Binary body: the header's length (4 bytes, big-endian), the header as JSON
// ({"version", "metadata", "update"}, the update without its text), then the text as raw UTF-8.
// The JSON form (a Replica event) carries the same fields with the text inside the update.
// A Change edits the text this page holds, byte by byte: cut the trim out of the base, keep its
// first `prefix` and last `suffix` bytes and put the new text between them. Every offset counts
// bytes, so the held text is kept as bytes, never as a JavaScript string.

export const REPLICA_VERSION = 1;
export const MAX_TEXT_BYTES = 16 * 1024 * 1024;

// A frame this page cannot take; the screen it had stays as it was.
export class ReplicaError extends Error {
  constructor(message) {
    super(message);
    this.name = "ReplicaError";
  }
}

// A Change against a text this page does not hold: the host must send the whole text again.
export class NeedsFullError extends ReplicaError {
  constructor(terminalId) {
    super(`terminal ${terminalId} needs a full replica`);
    this.name = "NeedsFullError";
    this.terminalId = terminalId;
  }
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

// A binary replica body as { version, metadata, update, text }.
export function decodeReplicaBody(body) {
  if (body.length < 4) throw new ReplicaError("a replica frame's body is too short");
  const length = new DataView(body.buffer, body.byteOffset, 4).getUint32(0);
  if (4 + length > body.length) {
    throw new ReplicaError("a replica frame's header runs past its body");
  }
  let header;
  try {
    header = readHeader(JSON.parse(utf8.decode(body.subarray(4, 4 + length))));
  } catch (error) {
    throw new ReplicaError(`invalid replica frame header: ${error.message}`);
  }
  const text = body.slice(4 + length);
  if (text.length > MAX_TEXT_BYTES) throw new ReplicaError("replica frame text too large");
  try {
    utf8.decode(text);
  } catch {
    throw new ReplicaError("checkpoint text is not UTF-8");
  }
  return { ...header, text };
}

// The payload of a Replica event (the JSON form) in the shape decodeReplicaBody gives.
export function replicaFromEvent(value) {
  try {
    if (!isObject(value)) throw new Error("a replica frame must be an object");
    const update = value.update;
    if (!isObject(update)) throw new Error("the update must be an object");
    let text;
    let kind;
    if ("Full" in update) {
      text = stringOf(update.Full, "Full");
      kind = "Full";
    } else if (isObject(update.Change)) {
      text = stringOf(update.Change.text, "text");
      kind = { Change: update.Change };
    } else {
      throw new Error("the update is neither Full nor Change");
    }
    const header = readHeader({ version: value.version, metadata: value.metadata, update: kind });
    return { ...header, text: new TextEncoder().encode(text) };
  } catch (error) {
    if (error instanceof ReplicaError) throw error;
    throw new ReplicaError(`invalid Replica event: ${error.message}`);
  }
}

// The text a frame leaves: the held copy ({ revision, bytes } or null) with the frame applied.
// Gives { revision, bytes }.
export function applyReplica(held, frame) {
  const id = frame.metadata.session_id;
  let bytes;
  if (frame.update.Full) {
    bytes = frame.text;
  } else {
    const change = frame.update.Change;
    if (!held || held.revision !== change.base_revision) throw new NeedsFullError(id);
    if (frame.metadata.revision < change.base_revision) {
      throw new ReplicaError("replica revision regressed");
    }
    bytes = applyChange(held.bytes, change, frame.text);
  }
  if (bytes.length < 2 || bytes[0] !== 0x1b || bytes[1] !== 0x63) {
    throw new ReplicaError("a checkpoint text must begin with a terminal reset");
  }
  return { revision: frame.metadata.revision, bytes };
}

// The edit of one Change on `base`, every cut on a character boundary.
export function applyChange(base, change, text) {
  let trimmed = base;
  if (change.trim) {
    const { at, len } = change.trim;
    if (len < 1 || at > base.length || len > base.length - at ||
        !boundary(base, at) || !boundary(base, at + len)) {
      throw new ReplicaError("invalid checkpoint trim");
    }
    trimmed = new Uint8Array(base.length - len);
    trimmed.set(base.subarray(0, at), 0);
    trimmed.set(base.subarray(at + len), at);
  }
  const total = trimmed.length;
  const { prefix, suffix } = change;
  if (prefix > total || suffix > total - prefix ||
      !boundary(trimmed, prefix) || !boundary(trimmed, total - suffix)) {
    throw new ReplicaError("invalid checkpoint delta");
  }
  if (prefix + suffix + text.length > MAX_TEXT_BYTES) {
    throw new ReplicaError("checkpoint delta too large");
  }
  const out = new Uint8Array(prefix + text.length + suffix);
  out.set(trimmed.subarray(0, prefix), 0);
  out.set(text, prefix);
  out.set(trimmed.subarray(total - suffix), prefix + text.length);
  return out;
}

function boundary(bytes, at) {
  return at === bytes.length || (at < bytes.length && (bytes[at] & 0xc0) !== 0x80);
}

// The header in its object or array form; the update as { Full: true } or { Change: {...} }.
function readHeader(header) {
  let version, metadata, update;
  if (Array.isArray(header) && header.length === 3) {
    [version, metadata, update] = header;
  } else if (isObject(header)) {
    ({ version, metadata, update } = header);
  } else {
    throw new Error("the header must be an object or an array of three values");
  }
  if (version !== REPLICA_VERSION) throw new Error(`unsupported replica version ${version}`);
  if (!isObject(metadata)) throw new Error("the metadata must be an object");
  for (const key of ["session_id", "revision"]) {
    if (!Number.isSafeInteger(metadata[key]) || metadata[key] < 1) {
      throw new Error(`the metadata's ${key} must be a positive integer`);
    }
  }
  const size = metadata.size;
  if (!isObject(size) || !inRange(size.cols, 2, 1000) || !inRange(size.rows, 2, 500)) {
    throw new Error("the metadata's size must hold 2–1000 columns and 2–500 rows");
  }
  let kind;
  if (update === "Full" || (isObject(update) && "Full" in update && update.Full === null)) {
    kind = { Full: true };
  } else if (isObject(update) && "Change" in update) {
    kind = { Change: readChange(update.Change) };
  } else {
    throw new Error("the update is neither Full nor Change");
  }
  return { version, metadata, update: kind };
}

function readChange(change) {
  let fields = change;
  if (Array.isArray(change)) {
    const [base_revision, prefix, suffix, trim] = change;
    fields = { base_revision, prefix, suffix, trim };
  }
  if (!isObject(fields)) throw new Error("a Change must be an object");
  for (const key of ["base_revision", "prefix", "suffix"]) {
    if (!Number.isSafeInteger(fields[key]) || fields[key] < 0) {
      throw new Error(`a Change's ${key} must be a non-negative integer`);
    }
  }
  let trim = null;
  if (fields.trim !== undefined && fields.trim !== null) {
    const t = Array.isArray(fields.trim) ? { at: fields.trim[0], len: fields.trim[1] } : fields.trim;
    if (!isObject(t) || !Number.isSafeInteger(t.at) || !Number.isSafeInteger(t.len) ||
        t.at < 0 || t.len < 0) {
      throw new Error("a Change's trim must hold two non-negative integers");
    }
    trim = { at: t.at, len: t.len };
  }
  return { base_revision: fields.base_revision, prefix: fields.prefix, suffix: fields.suffix, trim };
}

function stringOf(value, name) {
  if (typeof value !== "string") throw new Error(`the ${name} text must be a string`);
  return value;
}

function inRange(value, low, high) {
  return Number.isInteger(value) && value >= low && value <= high;
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
