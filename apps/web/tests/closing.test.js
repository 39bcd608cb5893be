// What the page says when a session ends, and when it asks for the token: from the words of the
// sessions this host really refuses before their Welcome (recorded by the gateway's TerminalPage
// test), and from how the transport ended.
import test from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { sessionEnd } from "../src/closing.js";
import { TerminalSession } from "../src/protocol.js";
import { skipWithoutHost, zlibInflate } from "./host_fixtures.js";

// A session fed what the host wrote before it ended, as the page reads it.
async function endedAfter(stream) {
  const errors = [];
  const session = new TerminalSession({ send: () => {}, inflate: zlibInflate });
  session.on("error", (message) => errors.push(message));
  session.start("b".repeat(64));
  await session.receive(stream);
  await session.ended(null);
  return { session, errors };
}

test("each refusal of the host is said as what happened; only a refused token of the person's own is asked for again",
  { skip: skipWithoutHost }, async () => {
    const read = (why) =>
      new Uint8Array(readFileSync(join(process.env.CALLOVERDINE_PAGE_FIXTURES, `refused-${why}.bin`)));
    const cases = [
      // [recording, the person's own token, why, status, asks for the token]
      ["token", true, "token", "The host did not accept the connection token.", true],
      ["token", false, "token", "The host did not accept the connection token.", false],
      ["sign-in", false, "sign-in", "This page's sign-in has ended; sign in again.", false],
      ["busy", true, "busy", "The host is busy; try again later.", false],
      ["unreachable", false, "unreachable", "The host is not reachable.", false],
      ["unreachable", true, "unreachable", "The host is not reachable.", false],
    ];
    for (const [recording, ownToken, why, status, asks] of cases) {
      const name = `${recording} (${ownToken ? "own" : "handed"} token)`;
      const { session, errors } = await endedAfter(read(recording));
      assert.equal(session.state, "closed", name);
      // The host's own word is shown as it is, not as a refused command.
      assert.equal(errors.length, 1, name);
      assert.equal(errors[0], session.refusal, name);
      assert.doesNotMatch(errors[0], /^The host refused: /, name);
      const end = sessionEnd({ opened: true, welcomed: false, refusal: session.refusal, ownToken });
      assert.deepEqual([end.why, end.status, end.askToken, end.reconnect], [why, status, asks, !asks], name);
    }
  });

test("an end without a word from the host is said by how the transport ended", () => {
  const cases = [
    // [what happened, why, status]
    [{ opened: false, welcomed: false }, "refused", "The terminal service refused the connection."],
    [{ opened: true, welcomed: false }, "unready",
      "The host closed the connection before it was ready. It may be busy; try again."],
    [{ opened: true, welcomed: true }, "disconnected", "Disconnected"],
    [{ opened: true, welcomed: true, reason: "the connection closed (1006)" }, "disconnected",
      "Disconnected: the connection closed (1006)"],
    // A word the page does not know is still not taken for a refused token.
    [{ opened: true, welcomed: false, refusal: "something else" }, "refused", "The host refused the connection."],
  ];
  for (const [what, why, status] of cases) {
    for (const ownToken of [false, true]) {
      const end = sessionEnd({ ...what, ownToken });
      assert.deepEqual([end.why, end.status, end.askToken, end.reconnect], [why, status, false, true],
        JSON.stringify(what));
    }
  }
});

test("a host the gateway relays to is named with what it refused; one that stopped is said to", () => {
  const cases = [
    // [what happened, why, status]
    [{ refusal: "The host “Home” refused the gateway's token." }, "refused",
      "The host “Home” refused the gateway's token."],
    [{ refusal: "The host “Home” does not hold the certificate the gateway has for it." }, "refused",
      "The host “Home” does not hold the certificate the gateway has for it."],
    // The host's own words stay beside the status.
    [{ refusal: "The host “Home” refused the connection: Identity access was refused: expired" },
      "refused", "The host “Home” refused the connection."],
    [{ welcomed: true, ending: "The host stopped." }, "stopped", "The host stopped."],
  ];
  for (const [what, why, status] of cases) {
    const end = sessionEnd({ opened: true, welcomed: false, ...what, ownToken: true });
    assert.deepEqual([end.why, end.status, end.askToken, end.reconnect], [why, status, false, true],
      JSON.stringify(what));
  }
});

test("an Error after the Welcome is a refused command, not a refused session", async () => {
  const frame = (event) => {
    const body = new TextEncoder().encode(JSON.stringify(event));
    const out = new Uint8Array(4 + body.length);
    new DataView(out.buffer).setUint32(0, body.length);
    out.set(body, 4);
    return out;
  };
  const errors = [];
  const session = new TerminalSession({ send: () => {}, inflate: zlibInflate });
  session.on("error", (message) => errors.push(message));
  await session.receive(frame({ Welcome: { sessions: [] } }));
  await session.receive(frame({ Error: { message: "no such terminal" } }));
  assert.equal(session.refusal, null);
  assert.deepEqual(errors, ["The host refused: no such terminal"]);
  // The gateway's word on a host that stopped ends the session; nothing was refused.
  await session.receive(frame({ Error: { message: "The host stopped." } }));
  assert.deepEqual([session.refusal, session.ending], [null, "The host stopped."]);
  assert.deepEqual(errors, ["The host refused: no such terminal", "The host stopped."]);
});
