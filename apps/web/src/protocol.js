// The terminal session a page holds with its host: the commands it sends and what it keeps of
// the events that come back (the terminal list and one copy of each terminal it follows).
// Transport-free: bytes go out through `send` and come in through `receive`.

import { kHostStopped } from "./closing.js";
import { FrameReader, commandFrame, frameBody } from "./frames.js";
import { NeedsFullError, applyReplica, decodeReplicaBody, replicaFromEvent } from "./replica.js";

export const PROTOCOL_VERSION = 4;

// Commands in their JSON form: a variant with data is an object with the variant's name as its
// one key, a variant without data a bare string.
export const commands = {
  // Compressed frames and binary replica bodies keep a busy screen cheap; trims let a long
  // scrollback lose its oldest rows without the whole text being sent again.
  hello: (token) => ({
    Hello: { version: PROTOCOL_VERSION, auth_token: token, deflate: true, raw_frames: true, trims: true },
  }),
  list: () => "List",
  create: (size) => ({ Create: { name: null, size } }),
  attach: (id) => ({ Attach: { session_id: id } }),
  detach: (id) => ({ Detach: { session_id: id } }),
  resync: (id) => ({ Resync: { session_id: id } }),
  input: (id, event) => ({ Input: { session_id: id, event } }),
  resize: (id, size) => ({ Resize: { session_id: id, size } }),
};

// A terminal size as the host takes it: the grid bounds it accepts, cells of a sane pixel size.
export function terminalSize(cols, rows, cellWidth = 9, cellHeight = 18) {
  const clamp = (value, low, high) => Math.min(high, Math.max(low, Math.round(value) || low));
  return {
    cols: clamp(cols, 2, 1000),
    rows: clamp(rows, 2, 500),
    cell_width: clamp(cellWidth, 1, 128),
    cell_height: clamp(cellHeight, 1, 128),
  };
}

export class TerminalSession {
  // `send(bytes)`: hands one frame to the transport; `inflate(bytes)`: undoes raw deflate.
  constructor({ send, inflate }) {
    this.send = send;
    this.inflate = inflate;
    this.reader = new FrameReader();
    this.state = "connecting";
    // Catalog entries by terminal id, in the host's order.
    this.terminals = new Map();
    // The checkpoint text held for each terminal followed: { revision, bytes, metadata }.
    this.copies = new Map();
    this.opened = null;
    this.lastError = null;
    // What the host said when it refused the session before its Welcome, or null.
    this.refusal = null;
    // What the gateway said of why the session ended after its Welcome, or null.
    this.ending = null;
    this.frames = 0;
    this.listeners = { terminals: [], screen: [], error: [], state: [], created: [] };
    // Frames are handled one after the other even though inflating waits.
    this.queue = Promise.resolve();
  }

  on(kind, listener) {
    this.listeners[kind].push(listener);
  }

  emit(kind, ...args) {
    for (const listener of this.listeners[kind]) listener(...args);
  }

  command(command) {
    this.send(commandFrame(command));
  }

  start(token) {
    this.command(commands.hello(token));
  }

  // Follows terminal `id` alone: the one followed before is let go.
  open(id) {
    if (this.opened !== null && this.opened !== id) {
      this.command(commands.detach(this.opened));
      this.copies.delete(this.opened);
    }
    this.opened = id;
    this.command(commands.attach(id));
  }

  create(size) {
    this.command(commands.create(size));
  }

  input(event) {
    if (this.opened !== null) this.command(commands.input(this.opened, event));
  }

  resize(size) {
    if (this.opened !== null) this.command(commands.resize(this.opened, size));
  }

  // Takes bytes from the transport; resolves once every frame they complete is handled.
  receive(bytes) {
    this.queue = this.queue.then(() => this.#receive(bytes));
    return this.queue;
  }

  ended(reason) {
    this.queue = this.queue.then(() => {
      this.state = "closed";
      if (reason) this.fail(reason);
      this.emit("state", this.state);
    });
    return this.queue;
  }

  fail(message) {
    this.lastError = message;
    this.emit("error", message);
  }

  async #receive(bytes) {
    if (this.state === "broken") return;
    let frames;
    try {
      frames = this.reader.push(bytes);
    } catch (error) {
      // The stream cannot be followed past a broken header: stop reading it.
      this.state = "broken";
      this.fail(`The host's stream cannot be read: ${error.message}`);
      this.emit("state", this.state);
      return;
    }
    for (const frame of frames) {
      this.frames += 1;
      try {
        const body = await frameBody(frame, this.inflate);
        if (frame.replica) {
          this.#replica(decodeReplicaBody(body));
        } else {
          this.#event(JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(body)));
        }
      } catch (error) {
        if (error instanceof NeedsFullError) {
          this.command(commands.resync(error.terminalId));
        } else {
          // The screen shown stays as it was; the next frame may apply again.
          const what = frame.replica ? "A replica frame" : "A message";
          this.fail(`${what} from the host was refused: ${error.message}`);
        }
      }
    }
  }

  #replica(frame) {
    const id = frame.metadata.session_id;
    // Frames of a terminal let go of may still be on their way.
    if (id !== this.opened) return;
    const held = this.copies.get(id) ?? null;
    const applied = applyReplica(held, frame);
    // A Change keeps what it was made of, so the screen can be drawn from what it touched.
    const edit = frame.update.Change ? { ...frame.update.Change, base: held.bytes } : null;
    const copy = { ...applied, metadata: frame.metadata, edit };
    this.copies.set(id, copy);
    this.emit("screen", id, copy);
  }

  #event(event) {
    const [name, value] = typeof event === "string" ? [event, null] : Object.entries(event ?? {})[0] ?? [];
    switch (name) {
      case "Welcome":
        this.state = "ready";
        this.#catalog(value.sessions);
        this.emit("state", this.state);
        break;
      case "Catalog":
        this.#catalog(value.sessions);
        break;
      case "Created":
        this.terminals.set(value.session.id, value.session);
        this.emit("terminals", [...this.terminals.values()]);
        this.emit("created", value.session);
        break;
      case "Closed":
        this.terminals.delete(value.session_id);
        this.copies.delete(value.session_id);
        if (this.opened === value.session_id) this.opened = null;
        this.emit("terminals", [...this.terminals.values()]);
        break;
      case "Replica":
        this.#replica(replicaFromEvent(value));
        break;
      case "Error":
        // Before the Welcome an Error is the gateway's word on why the session will not begin.
        if (this.state === "connecting") {
          this.refusal = value.message;
          this.fail(value.message);
        } else if (value.message === kHostStopped) {
          // Not a refusal of anything the page asked: the session is over.
          this.ending = value.message;
          this.fail(value.message);
        } else {
          this.fail(`The host refused: ${value.message}`);
        }
        break;
      default:
        break;
    }
  }

  #catalog(sessions) {
    if (!Array.isArray(sessions)) throw new TypeError("the terminal list is not a list");
    this.terminals = new Map(sessions.map((info) => [info.id, info]));
    this.emit("terminals", sessions);
  }
}
