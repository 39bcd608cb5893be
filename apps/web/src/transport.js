// How the page reaches the host's terminal service: one byte stream each way.
//
// The WebSocket route of the gateway serves every browser; each binary message carries bytes of
// the stream (the gateway may cut or join frames). A WebTransport session could be chosen here
// once the page pins the certificate hash that /api/config publishes; until then the WebSocket
// is the only choice, and nothing else in the page knows which transport it has.
export function openTransport({ path = "/terminal", onBytes, onOpen, onClose }) {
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
