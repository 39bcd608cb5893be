// The host's own terminal page (apps/web/dist, built by `make web-build`) in headless Chromium,
// end to end: it connects over WebTransport where the browser offers it (pinning the certificate
// hash /api/config publishes), or over the WebSocket when asked to or when the browser has no
// WebTransport, opens a terminal, and its screen follows the shell through output that scrolls
// and keys typed after it, with every row in the scrollback once and in order.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { Browser, needsBrowser, Scope, startLocalGateway } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const dist = path.resolve(here, "../../../../web/dist");
const pageBuilt = fs.existsSync(path.join(dist, "app.js")) && !fs.readFileSync(
  path.join(dist, "app.js"), "utf8").startsWith("app.js of the stub");
const needsPage = needsBrowser.skip ? needsBrowser
  : pageBuilt ? {} : { skip: `the page is not built at ${dist} (make web-build)` };

// Whether the screen shows `text` (when given) and the shell waits at a prompt: its last row
// with text is the bare prompt, "#" or "$" once trailing blanks are trimmed.
const atPrompt = (text = "") => `const screen = document.getElementById('screen-text').textContent;
  const rows = screen.split('\\n').filter((row) => row.trim() !== '');
  return screen.includes(${JSON.stringify(text)}) && /^[#$]$/.test(rows.at(-1) ?? '')`;

// Types a line through the page's keyboard hooks and waits until the screen shows `mark` and the
// shell's next prompt. Typing before the prompt is out would let the terminal echo the keys
// ahead of it, and the prompt would then land at the start of the command's first output row.
async function run(browser, line, mark) {
  await browser.run("calloverdine.sendText(arguments[0]); calloverdine.sendKey('Enter')", line);
  await browser.until(`the screen to show ${mark} and a prompt`, atPrompt(mark));
}

async function pageSession(t, query, transport, { withoutWebTransport = false } = {}) {
  const scope = new Scope(t);
  const [gateway, browser] = await Promise.all([
    startLocalGateway(scope, { assets: dist, args: ["--shell", "/bin/sh", "--dev-auto-connect"] }),
    Browser.open(scope),
  ]);
  if (withoutWebTransport) {
    // A browser without WebTransport: gone before any script of the page runs.
    await browser.command("POST", "/goog/cdp/execute", {
      cmd: "Page.addScriptToEvaluateOnNewDocument",
      params: { source: "delete globalThis.WebTransport;" },
    });
  }
  await browser.go(`${gateway.url}/${query}`);
  await browser.until("the page's connection", "return calloverdine.state === 'ready'");
  assert.equal(await browser.run("return calloverdine.transport"), transport);
  await browser.run("calloverdine.create()");
  await browser.until("the opened terminal",
    "return calloverdine.opened !== null && calloverdine.revision() > 0");
  await browser.until("the shell's first prompt", atPrompt());
  // The echo of this line shows a "$" of its own: the mark is the whole line.
  await run(browser, "PS1='$ '", "PS1='$ '");

  // Output that scrolls the screen many times over, then keys typed one by one.
  await run(browser, "seq 1 300; echo seq-d''one", "seq-done");
  const before = await browser.run("return calloverdine.draws()");
  for (const letter of "echo typed-$((6*7))") {
    await browser.run("calloverdine.sendText(arguments[0])", letter);
  }
  await browser.run("calloverdine.sendKey('Enter')");
  await browser.until("the typed line's answer and the prompt after it", atPrompt("\ntyped-42"));

  // The drawn revision is the copy's, and the rows the page holds are the shell's, once each.
  await browser.until("the last revision drawn",
    "return document.getElementById('terminal-screen').dataset.revision === String(calloverdine.revision())");
  const rows = await browser.run("return calloverdine.allRows()");
  const numbers = rows.filter((row) => /^\d+$/.test(row)).map(Number);
  assert.deepEqual(numbers, Array.from({ length: 300 }, (_, i) => i + 1));
  assert.equal(rows.filter((row) => row === "seq-done").length, 1);
  assert.equal(rows.filter((row) => row === "typed-42").length, 1);
  const screen = await browser.run("return calloverdine.screenText()");
  assert.match(screen, /\$ echo typed-\$\(\(6\*7\)\)\ntyped-42\n\$ ?$/);
  assert.equal(await browser.run("return calloverdine.lastError"), null);
  // The keys were drawn from the screen's top row, never by replaying the 300 lines. How many
  // copies they took depends on how the host coalesced them, so only the kind is checked.
  const after = await browser.run("return calloverdine.draws()");
  assert.equal(after.whole, before.whole, JSON.stringify({ before, after }));
  assert.ok(after.screen > before.screen, JSON.stringify({ before, after }));
}

test("the page connects over WebTransport, pinning the published certificate, and follows a shell",
  needsPage, async (t) => {
    await pageSession(t, "", "webtransport");
  });

test("asked for the WebSocket, the page connects over it and follows a shell the same way",
  needsPage, async (t) => {
    await pageSession(t, "?transport=websocket", "websocket");
  });

test("in a browser without WebTransport, the page falls back to the WebSocket", needsPage,
  async (t) => {
    await pageSession(t, "", "websocket", { withoutWebTransport: true });
  });
