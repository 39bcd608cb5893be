// Browser frames, both ways.
//
// Host to browser: a 4-byte big-endian header (bit 31: the body is raw-deflated; bit 30: the body
// is a binary replica frame; the other 30 bits: the length of what follows) and the body. A
// transport may cut or join frames anywhere, so the reader keeps the bytes of a partial frame
// until the rest arrives.
// Browser to host: the same 4-byte length with no flag bits, then one JSON command, never
// compressed.

export const DEFLATED = 0x80000000;
export const REPLICA = 0x40000000;
const LENGTH_BITS = 0x3fffffff;
// The largest body either side takes: 16 MiB from the host, 512 KiB from the browser.
export const MAX_EVENT_BYTES = 16 * 1024 * 1024;
export const MAX_COMMAND_BYTES = 512 * 1024;

// A fault in the host's byte stream itself: the stream cannot be followed past it.
export class FrameError extends Error {
  constructor(message) {
    super(message);
    this.name = "FrameError";
  }
}

export class FrameReader {
  #pending = new Uint8Array(0);

  // Takes the next bytes of the stream; gives the frames they complete, in order, each as
  // { deflated, replica, payload }.
  push(bytes) {
    let buffer = this.#pending.length === 0 ? bytes : concat(this.#pending, bytes);
    const frames = [];
    let at = 0;
    while (buffer.length - at >= 4) {
      const view = new DataView(buffer.buffer, buffer.byteOffset + at, 4);
      const header = view.getUint32(0);
      const length = header & LENGTH_BITS;
      if (length > MAX_EVENT_BYTES) {
        throw new FrameError(`a host frame claims ${length} bytes, more than the 16 MiB limit`);
      }
      if (buffer.length - at - 4 < length) break;
      frames.push({
        deflated: (header & DEFLATED) !== 0,
        replica: (header & REPLICA) !== 0,
        payload: buffer.slice(at + 4, at + 4 + length),
      });
      at += 4 + length;
    }
    this.#pending = buffer.slice(at);
    return frames;
  }
}

// The body of a frame, inflated when the host compressed it. `inflate` takes and gives bytes:
// the browser's DecompressionStream here, zlib in the tests.
export async function frameBody(frame, inflate) {
  if (!frame.deflated) return frame.payload;
  let body;
  try {
    body = await inflate(frame.payload);
  } catch (error) {
    throw new FrameError(`a compressed host frame does not inflate: ${error.message}`);
  }
  if (body.length > MAX_EVENT_BYTES) {
    throw new FrameError("a compressed host frame inflates past the 16 MiB limit");
  }
  return body;
}

// Raw deflate as the browser undoes it.
export async function browserInflate(bytes) {
  const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
  return new Uint8Array(await new Response(stream).arrayBuffer());
}

// One command as the bytes of a browser frame.
export function commandFrame(command) {
  const body = new TextEncoder().encode(JSON.stringify(command));
  if (body.length === 0 || body.length > MAX_COMMAND_BYTES) {
    throw new FrameError(`a command of ${body.length} bytes is outside the 512 KiB limit`);
  }
  const frame = new Uint8Array(4 + body.length);
  new DataView(frame.buffer).setUint32(0, body.length);
  frame.set(body, 4);
  return frame;
}

export function concat(a, b) {
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}
