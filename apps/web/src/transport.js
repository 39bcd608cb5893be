// How the page reaches the host's terminal service: one byte stream each way.
//
// WebTransport when the browser offers it and the gateway publishes its endpoint with the hash of
// the certificate to pin (GET /api/config): the session is the connection's first bidirectional
// stream. Otherwise, or when that session cannot be opened, the gateway's WebSocket route, each
// binary message carrying bytes of the stream (the gateway may cut or join frames). Nothing
// else in the page knows which transport it has. `?transport=websocket` (or `webtransport`) in
// the page's address picks one.

function chosen() {
  const asked = new URLSearchParams(location.search).get("transport");
  return asked === "websocket" || asked === "webtransport" ? asked : null;
}

// The WebTransport address and the pinned certificate hash, or null when there is none.
async function webTransportTarget(path) {
  if (typeof WebTransport !== "function") return null;
  let config;
  try {
    const answer = await fetch("/api/config", { credentials: "same-origin" });
    if (!answer.ok) return null;
    config = await answer.json();
  } catch {
    return null;
  }
  const hash = config?.certificate_sha256;
  if (!Number.isInteger(config?.webtransport_port) || !Array.isArray(hash) || hash.length !== 32) {
    return null;
  }
  return {
    address: `https://${location.hostname}:${config.webtransport_port}${path}`,
    hash: { algorithm: "sha-256", value: new Uint8Array(hash) },
  };
}

function overWebSocket({ path, onBytes, onOpen, onClose }) {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(`${scheme}//${location.host}${path}`);
  socket.binaryType = "arraybuffer";
  const waiting = [];
  let opened = false;
  socket.addEventListener("open", () => {
    opened = true;
    for (const bytes of waiting.splice(0)) socket.send(bytes);
    onOpen?.();
  });
  socket.addEventListener("message", (message) => {
    if (message.data instanceof ArrayBuffer) onBytes(new Uint8Array(message.data));
  });
  socket.addEventListener("close", (closed) => {
    // `opened`: the service took the connection (a refused upgrade never opens).
    onClose?.(closed.code === 1000 || closed.code === 1005 ? null : `the connection closed (${closed.code})`, opened);
  });
  return {
    kind: "websocket",
    send(bytes) {
      if (socket.readyState === WebSocket.CONNECTING) waiting.push(bytes);
      else if (socket.readyState === WebSocket.OPEN) socket.send(bytes);
    },
    close() {
      socket.close(1000);
    },
  };
}

// A WebTransport session; resolves once its stream is open, rejects when it cannot be opened.
async function overWebTransport(target, { onBytes, onOpen, onClose }) {
  const session = new WebTransport(target.address, { serverCertificateHashes: [target.hash] });
  await session.ready;
  let stream;
  try {
    stream = await session.createBidirectionalStream();
  } catch (error) {
    session.close();
    throw error;
  }
  const writer = stream.writable.getWriter();
  let closing = false;
  (async () => {
    const reader = stream.readable.getReader();
    let reason = null;
    try {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        onBytes(value);
      }
    } catch (error) {
      if (!closing) reason = `the connection closed (${error.message})`;
    }
    // The stream has ended, and with it the session: the host waits for the page to say so.
    if (!closing) {
      try {
        session.close();
      } catch {
        // Already closed by the host.
      }
    }
    onClose?.(reason, true);
  })();
  onOpen?.();
  return {
    kind: "webtransport",
    send(bytes) {
      // A write on a closed stream fails; the reader reports the end.
      writer.write(bytes).catch(() => {});
    },
    close() {
      closing = true;
      session.close();
    },
  };
}

// Opens the page's stream to the host. Returns at once; what is sent before the stream is open
// waits for it, and `kind` says which transport carries it once known.
export function openTransport({ path = "/terminal", onBytes, onOpen, onClose }) {
  const waiting = [];
  let link = null;
  let closed = false;
  const handle = {
    kind: null,
    send(bytes) {
      if (link) link.send(bytes);
      else waiting.push(bytes);
    },
    close() {
      closed = true;
      link?.close();
    },
  };
  const use = (opened) => {
    link = opened;
    handle.kind = opened.kind;
    if (closed) {
      opened.close();
      return;
    }
    for (const bytes of waiting.splice(0)) opened.send(bytes);
  };
  const events = { path, onBytes, onOpen, onClose };
  (async () => {
    const choice = chosen();
    const target = choice === "websocket" ? null : await webTransportTarget(path);
    if (target) {
      try {
        use(await overWebTransport(target, events));
        return;
      } catch (error) {
        if (choice === "webtransport") {
          onClose?.(`WebTransport did not open (${error.message})`, false);
          return;
        }
        // Falls back to the WebSocket below.
      }
    }
    if (!closed) use(overWebSocket(events));
  })();
  return handle;
}
