// What the page says when its session with the host ends, and whether it asks for the token.
// Transport-free: the gateway tells a session it refuses why in an Error event before the end
// (the same over WebTransport and the WebSocket), and these are its texts.

// The gateway's texts, letter for letter.
export const kTokenRefused = "The host did not accept the connection token.";
export const kSignInEnded = "This page's sign-in has ended; sign in again.";
export const kSessionsFull =
  "This host has as many browser sessions as it serves. Close one, then try again.";
export const kCouldNotConnect = "Could not connect to host: ";
export const kCannotOpen = "This connection cannot be opened: ";
// A host the gateway relays to was reached but would not take the session: the gateway names it
// ("The host “Home” refused the gateway's token.", "… does not hold the certificate the gateway
// has for it.", "… refused the connection: " and the host's own words).
export const kHostRefusal = "The host “";
const kHostSaid = "” refused the connection: ";
// The gateway's word when the host of a session under way stopped.
export const kHostStopped = "The host stopped.";

// Why a session ended: `why` names it for tests and the page's hooks, `status` says it to a
// person, `askToken` shows the token form, `reconnect` the Reconnect button.
//
// - `opened`: the transport took the connection (a refused upgrade never opens);
// - `welcomed`: the host's Welcome came, so the session had begun;
// - `refusal`: the message of an Error event that came before the Welcome, or null;
// - `ending`: the gateway's word on why a session under way ended (kHostStopped), or null;
// - `reason`: how the transport closed, when not in order, or null;
// - `ownToken`: the token is the person's (typed into the form), not handed by the gateway,
//   so asking for it again can mend a refusal.
export function sessionEnd({
  opened, welcomed, refusal = null, ending = null, reason = null, ownToken = false,
}) {
  if (welcomed) {
    if (ending === kHostStopped) return end("stopped", kHostStopped);
    return end("disconnected", `Disconnected${reason ? `: ${reason}` : ""}`);
  }
  if (!opened) return end("refused", "The terminal service refused the connection.");
  if (refusal === kTokenRefused) {
    return { ...end("token", kTokenRefused), askToken: ownToken, reconnect: !ownToken };
  }
  if (refusal === kSignInEnded) return end("sign-in", kSignInEnded);
  if (refusal === kSessionsFull) return end("busy", "The host is busy; try again later.");
  if (refusal?.startsWith(kCouldNotConnect)) return end("unreachable", "The host is not reachable.");
  if (refusal?.startsWith(kHostRefusal)) {
    // The host's own words stay beside the status.
    const said = refusal.indexOf(kHostSaid);
    return end("refused", said < 0 ? refusal : `${refusal.slice(0, said)}” refused the connection.`);
  }
  if (refusal?.startsWith(kCannotOpen)) return end("refused", "This connection cannot be opened.");
  if (refusal !== null) return end("refused", "The host refused the connection.");
  // Nothing said: the host let go of a session it had not begun (its places for new sessions
  // were taken, or it is stopping).
  return end("unready", "The host closed the connection before it was ready. It may be busy; try again.");
}

function end(why, status) {
  return { why, status, askToken: false, reconnect: true };
}
