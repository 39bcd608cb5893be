// Terminal sessions from a page in headless Chromium, served over plain http on 127.0.0.1: the
// stub workbench (stub/) opens a session, says HELLO with the credential the gateway gives the
// page, opens a terminal, types a line and reads it back from the replica frames.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";

import {
  Browser, needsBrowser, Scope, signIn, startAccountGateway, startDaemon, startLocalGateway,
  writeStubWorkbench,
} from "./harness.mjs";

// Opens the stub workbench's session over `transport`, then a terminal, types a line and waits
// for the shell's answer in the terminal's copy.
async function typeAndSee(browser, transport) {
  await browser.until("the stub workbench", "return Boolean(window.stub)");
  assert.equal(await browser.run("return stub.open({ transport: arguments[0] })", transport), true);
  assert.equal(await browser.run("return stub.session.events[0]"), "Welcome");
  const id = await browser.run("return stub.create()");
  await browser.run("stub.typeLine(arguments[0], 'echo typed-$((6*7))')", id);
  const screen = await browser.run("return stub.screenShows(arguments[0], 'typed-42')", id);
  assert.match(screen, /typed-42/);
  assert.deepEqual(await browser.run("return stub.session.errors"), []);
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
    await typeAndSee(await localGateway(t), "websocket");
  });

test("a WebTransport session pinning the published certificate does the same",
  { ...needsBrowser, todo: "waits for the gateway to answer WebTransport on its HTTP/3 endpoint" },
  async (t) => {
    await typeAndSee(await localGateway(t), "webtransport");
  });

test("on a gateway with an account, signing out closes the page's relayed session",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const assets = writeStubWorkbench(path.join(scope.folder(), "dist"));
    const [daemon, browser] = await Promise.all([startDaemon(scope, ["--shell", "/bin/sh"]), Browser.open(scope)]);
    const gateway = await startAccountGateway(scope, {
      hosts: [{ id: "home", label: "Home", server: daemon.address, trust_cert: daemon.certificate,
                token_file: daemon.token }],
      assets,
    });
    await signIn(browser, gateway.url);
    await browser.until("the stub workbench", "return location.pathname === '/' && Boolean(window.stub)");
    await typeAndSee(browser, "websocket");

    await browser.run("return fetch('/api/logout', { method: 'POST' }).then((answer) => answer.status)");
    await browser.until("the session's end", "return stub.session.closed");
    // Signed out, the page gets no credential for another session.
    assert.equal(await browser.run("return stub.open().then(() => 'opened', (e) => e.message)"),
      "GET /api/hosts answered 401");
  });
