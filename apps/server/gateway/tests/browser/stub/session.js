// The stub workbench's one script: terminal sessions as a browser page opens them, kept on
// `window.stub` for the browser tests to drive through WebDriver.
//
// A session is one byte stream of frames each way. Outbound: a 4-byte big-endian length and the
// command's JSON. Inbound: a 4-byte header (bit 31: raw deflate, bit 30: a binary replica body,
// the rest: the length) and the body. The stream is a WebSocket on the gateway's terminal route
// (one frame per message), or a WebTransport bidirectional stream (frames cut anywhere): both
// feed the same frame reader, so a transport is only `send`, `close` and the bytes it hands on.
"use strict";

(() => {
  const DEFLATED = 0x80000000;
  const REPLICA = 0x40000000;
  const LENGTH = 0x3fffffff;
  const encoder = new TextEncoder();
  const decoder = new TextDecoder();
  const ENTER = { key: "Enter", text: null, repeat: false, release: false,
                  modifiers: { shift: false, control: false, alt: false, super_key: false } };

  function frameOf(command) {
    const body = encoder.encode(JSON.stringify(command));
    const frame = new Uint8Array(4 + body.length);
    new DataView(frame.buffer).setUint32(0, body.length);
    frame.set(body, 4);
    return frame;
  }

  async function inflate(bytes) {
    const stream = new Blob([bytes]).stream().pipeThrough(new DecompressionStream("deflate-raw"));
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  const concat = (a, b) => {
    const out = new Uint8Array(a.length + b.length);
    out.set(a);
    out.set(b, a.length);
    return out;
  };

  // The whole frames of a byte stream, in order, however the bytes were cut.
  class FrameReader {
    constructor() {
      this.held = new Uint8Array(0);
    }

    push(bytes) {
      this.held = concat(this.held, bytes);
      const frames = [];
      while (this.held.length >= 4) {
        const header = new DataView(this.held.buffer, this.held.byteOffset).getUint32(0);
        const length = header & LENGTH;
        if (this.held.length < 4 + length) break;
        frames.push({ flags: header & ~LENGTH, body: this.held.slice(4, 4 + length) });
        this.held = this.held.slice(4 + length);
      }
      return frames;
    }
  }

  // A terminal's copy: the checkpoint text as the replica frames build it, by revision.
  function applyReplica(screens, header, text) {
    const id = header.metadata.session_id;
    const revision = header.metadata.revision;
    const update = header.update;
    if (update === "Full") {
      screens.set(id, { revision, text });
      return;
    }
    const change = update.Change;
    const held = screens.get(id);
    if (!held || held.revision !== change.base_revision) {
      const base = change.base_revision;
      throw new Error(`a change of terminal ${id} against revision ${base}, which this page lacks`);
    }
    let base = held.text;
    if (change.trim) {
      const { at, len } = change.trim;
      base = concat(base.slice(0, at), base.slice(at + len));
    }
    const kept = concat(base.slice(0, change.prefix), text);
    screens.set(id, { revision, text: concat(kept, base.slice(base.length - change.suffix)) });
  }

  class Session {
    constructor() {
      this.events = [];
      this.errors = [];
      this.welcome = null;
      this.created = [];
      this.screens = new Map();
      this.closed = null;
      this.reader = new FrameReader();
      // Frames are handled one after another: inflating one takes a turn of the event loop.
      this.handled = Promise.resolve();
      this.waiters = [];
      // The first event, whole.
      this.answer = null;
      this.link = null;
    }

    receive(bytes) {
      for (const frame of this.reader.push(bytes)) {
        this.handled = this.handled.then(() => this.handle(frame)).catch((error) => {
          this.errors.push(error.message);
        }).then(() => this.wake());
      }
    }

    async handle({ flags, body }) {
      const bytes = flags & DEFLATED ? await inflate(body) : body;
      if (flags & REPLICA) {
        const length = new DataView(bytes.buffer, bytes.byteOffset).getUint32(0);
        const header = JSON.parse(decoder.decode(bytes.subarray(4, 4 + length)));
        this.events.push("Replica");
        applyReplica(this.screens, header, bytes.slice(4 + length));
        return;
      }
      const event = JSON.parse(decoder.decode(bytes));
      const name = typeof event === "string" ? event : Object.keys(event)[0];
      const value = event[name];
      this.events.push(name);
      if (name === "Welcome") this.welcome = value;
      if (name === "Created") this.created.push(value.session.id);
      if (name === "Error") this.errors.push(value.message);
      this.answer ??= event;
      const status = document.getElementById("status");
      if (status) status.textContent = `${this.events.length} events, the last ${name}.`;
    }

    ended(reason) {
      this.closed = reason;
      this.wake();
    }

    wake() {
      for (const waiter of this.waiters.splice(0)) waiter();
    }

    // Resolves with `check`'s first truthy value; rejects once the session has ended without it.
    until(check) {
      return new Promise((resolve, reject) => {
        const look = () => {
          const value = check();
          if (value) return resolve(value);
          if (this.closed !== null) return reject(new Error(`the session ended: ${this.closed}`));
          this.waiters.push(look);
        };
        look();
      });
    }

    screen(id) {
      const held = this.screens.get(id);
      return held ? decoder.decode(held.text) : "";
    }

    send(command) {
      this.link.send(frameOf(command));
    }

    // A new terminal; resolves with its id.
    async create() {
      const before = this.created.length;
      const size = { cols: 80, rows: 24, cell_width: 8, cell_height: 16 };
      this.send({ Create: { name: null, size } });
      return this.until(() => this.created[before]);
    }

    // Types a line into a terminal and presses Enter.
    typeLine(id, text) {
      this.send({ Input: { session_id: id, event: { Text: text } } });
      this.send({ Input: { session_id: id, event: { Key: ENTER } } });
    }

    // Resolves with the terminal's copy once it shows `needle`.
    screenShows(id, needle) {
      return this.until(() => this.screen(id).includes(needle) && this.screen(id));
    }

    // Sends a search command on the session's search stream (WebTransport only: the session's
    // second bidirectional stream) and resolves with the first event that comes back on it.
    async search(command) {
      if (!this.link.searchStream) throw new Error("this transport has no search stream");
      const answers = new Session();
      answers.link = await this.link.searchStream(answers);
      answers.send(command);
      return answers.until(() => answers.answer);
    }
  }

  function overWebSocket(session, path) {
    const address = new URL(path, location.href);
    address.protocol = address.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(address);
    socket.binaryType = "arraybuffer";
    const opened = new Promise((resolve, reject) => {
      socket.onopen = resolve;
      socket.onerror = () => reject(new Error("the WebSocket did not open"));
    });
    socket.onmessage = (message) => session.receive(new Uint8Array(message.data));
    socket.onclose = (close) => {
      session.handled.then(() => session.ended(`closed with ${close.code}`));
    };
    return opened.then(() => ({
      send: (bytes) => socket.send(bytes),
      close: () => socket.close(),
    }));
  }

  // One bidirectional stream of a WebTransport connection carrying `session`'s frames.
  async function overStream(transport, session) {
    const stream = await transport.createBidirectionalStream();
    const writer = stream.writable.getWriter();
    (async () => {
      const reader = stream.readable.getReader();
      let reason = "the stream ended";
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          session.receive(value);
        }
      } catch (error) {
        reason = error.message;
      }
      await session.handled;
      session.ended(reason);
    })();
    return writer;
  }

  // WebTransport to the gateway's HTTP/3 endpoint, accepting exactly the certificate whose hash
  // /api/config publishes: the session is the connection's first bidirectional stream, its
  // search stream the second.
  async function overWebTransport(session, path) {
    const config = await (await fetch("/api/config")).json();
    const address = `https://${location.hostname}:${config.webtransport_port}${path}`;
    const hash = { algorithm: "sha-256", value: new Uint8Array(config.certificate_sha256) };
    const transport = new WebTransport(address, { serverCertificateHashes: [hash] });
    await transport.ready;
    const writer = await overStream(transport, session);
    return {
      send: (bytes) => writer.write(bytes),
      close: () => transport.close(),
      searchStream: async (answers) => {
        const searches = await overStream(transport, answers);
        return { send: (bytes) => searches.write(bytes) };
      },
    };
  }

  const transports = { websocket: overWebSocket, webtransport: overWebTransport };

  // A session of this page, opened with the credential GET /api/hosts gives this browser, as the
  // workbench does; resolves with its index in `stub.sessions` once the host said Welcome.
  async function open({ path = "/terminal", transport = "websocket" } = {}) {
    const hosts = await fetch("/api/hosts");
    if (!hosts.ok) throw new Error(`GET /api/hosts answered ${hosts.status}`);
    const { auth_token: token } = await hosts.json();
    if (!token) throw new Error("the gateway gave this page no credential");
    const session = new Session();
    session.link = await transports[transport](session, path);
    const index = stub.sessions.push(session) - 1;
    session.send({ Hello: { version: 4, auth_token: token, deflate: true, raw_frames: true } });
    await session.until(() => session.welcome);
    return index;
  }

  const stub = { sessions: [], open };
  window.stub = stub;
})();
