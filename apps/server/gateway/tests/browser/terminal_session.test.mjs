// Terminal sessions from a page in headless Chromium, served over plain http on 127.0.0.1: the
// stub workbench (stub/) opens a session, says HELLO with the credential the gateway gives the
// page, opens a terminal, types a line and reads it back from the replica frames.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  Browser, needsBrowser, Scope, signIn, startAccountGateway, startDaemon,
  startLocalGateway, writeStubWorkbench,
} from "./harness.mjs";

// Opens a session of the stub workbench over `transport`, then a terminal, types a line and
// waits for the shell's answer in the terminal's copy; the session's index in the page.
async function typeAndSee(browser, transport) {
  await browser.until("the stub workbench", "return Boolean(window.stub)");
  const index = await browser.run("return stub.open({ transport: arguments[0] })", transport);
  const session = `stub.sessions[${index}]`;
  assert.equal(await browser.run(`return ${session}.events[0]`), "Welcome");
  const id = await browser.run(`return ${session}.create()`);
  await browser.run(`${session}.typeLine(arguments[0], 'echo typed-$((6*7))')`, id);
  const screen = await browser.run(`return ${session}.screenShows(arguments[0], 'typed-42')`, id);
  assert.match(screen, /typed-42/);
  assert.deepEqual(await browser.run(`return ${session}.errors`), []);
  return session;
}

async function localGateway(t) {
  const scope = new Scope(t);
  const assets = writeStubWorkbench(path.join(scope.folder(), "dist"));
  // --dev-auto-connect: the daemon's own gateway gives a loopback page its token.
  const [gateway, browser] = await Promise.all([
    startLocalGateway(scope, { assets, args: ["--shell", "/bin/sh", "--dev-auto-connect"] }),
    Browser.open(scope),
  ]);
  await browser.go(`${gateway.url}/`);
  return browser;
}

test("a WebSocket session on /terminal gets Welcome, and a typed line shows in the replica",
  needsBrowser, async (t) => {
    const browser = await localGateway(t);
    const first = await typeAndSee(browser, "websocket");

    // Another session of the page that sends a frame that is not JSON is ended; the first one
    // goes on as before.
    const bad = `stub.sessions[${await browser.run("return stub.open()")}]`;
    await browser.run(`${bad}.link.send(new Uint8Array([0, 0, 0, 3, 123, 123, 123]))`);
    await browser.until("the bad session's end", `return ${bad}.closed !== null`);
    const id = await browser.run(`return ${first}.created[0]`);
    await browser.run(`${first}.typeLine(arguments[0], 'echo again-$((2*3))')`, id);
    assert.match(await browser.run(`return ${first}.screenShows(arguments[0], 'again-6')`, id),
      /again-6/);
    assert.equal(await browser.run(`return ${first}.closed`), null);
  });

test("a WebTransport session pinning the published certificate does the same, and searches",
  needsBrowser,
  async (t) => {
    const browser = await localGateway(t);
    const session = await typeAndSee(browser, "webtransport");
    const answer = await browser.run(
      `return ${session}.search({ FindFolders: { request: 1, query: "", skip: 0, limit: 5 } })`);
    assert.equal(Object.keys(answer)[0], "Folders");
  });

// The transports a page on an account gateway opens sessions over.
const kTransports = ["websocket", "webtransport"];

test("on a gateway with an account, signing out closes the page's relayed sessions",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const assets = writeStubWorkbench(path.join(scope.folder(), "dist"));
    const [daemon, browser] = await Promise.all([
      startDaemon(scope, ["--shell", "/bin/sh"]),
      Browser.open(scope),
    ]);
    const gateway = await startAccountGateway(scope, {
      hosts: [{ id: "home", label: "Home", server: daemon.address, trust_cert: daemon.certificate,
                token_file: daemon.token }],
      assets,
    });
    await signIn(browser, gateway.url);
    await browser.until("the stub workbench",
      "return location.pathname === '/' && Boolean(window.stub)");
    for (const transport of kTransports) await typeAndSee(browser, transport);

    const signOut = "return fetch('/api/logout', { method: 'POST' }).then((a) => a.status)";
    assert.equal(await browser.run(signOut), 204);
    await browser.until("the sessions' end",
      "return stub.sessions.every((session) => session.closed !== null)");
    // Signed out, the page gets no credential for another session.
    assert.equal(await browser.run("return stub.open().then(() => 'opened', (e) => e.message)"),
      "GET /api/hosts answered 401");
  });
