// The built terminal page on a standalone gateway with an account over two daemons, in headless
// Chromium: the page names the host it shows, and the one a person picks is the one it opens,
// also when they come back to it from the account page, over WebTransport and over the
// WebSocket alike. Each daemon starts its shells in a folder of
// its own, so a shell's `pwd` tells which daemon runs it.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import {
  Browser, builtPage, kPathname, needsBuiltPage, Scope, signIn, startAccountGateway, startDaemon,
} from "./harness.mjs";

const kHosts = [
  { id: "first", label: "First box" },
  { id: "second", label: "Second box" },
];

// The host the page names: the chosen option's value and text, and whether the choice shows.
const named = `const select = document.getElementById('host-select');
  return JSON.stringify([!document.getElementById('host-choice').hidden, select.value,
    select.selectedOptions[0]?.textContent ?? null,
    [...select.options].map((option) => option.textContent)])`;

// Opens a new terminal on the host shown and waits until its shell says where it runs.
async function shellFolder(browser) {
  await browser.run("calloverdine.create()");
  await browser.until("the new terminal opened",
    "return calloverdine.opened !== null && calloverdine.screenText().trim() !== ''");
  await browser.run(
    "calloverdine.sendText(arguments[0]); calloverdine.sendKey('Enter')", "echo at:$(pwd):ta");
  const screen = await browser.until("the shell's folder",
    "const text = calloverdine.screenText(); return /^at:.*:ta$/m.test(text) && text");
  return screen.match(/^at:(.*):ta$/m)[1];
}

async function twoHosts(t, query) {
  const scope = new Scope(t);
  const folders = kHosts.map(() => fs.realpathSync(scope.folder("calloverdine-shells-")));
  const [daemons, browser] = await Promise.all([
    Promise.all(folders.map((folder) =>
      startDaemon(scope, ["--shell", "/bin/sh", "--cwd", folder]))),
    Browser.open(scope),
  ]);
  const gateway = await startAccountGateway(scope, {
    hosts: kHosts.map((host, i) => ({
      ...host, server: daemons[i].address, trust_cert: daemons[i].certificate,
      token_file: daemons[i].token,
    })),
    assets: builtPage,
  });
  await signIn(browser, gateway.url);
  await browser.until("the workbench", `${kPathname} === "/"`);
  await browser.go(`${gateway.url}/${query}`);
  await browser.until("the page's connection", "return calloverdine.state === 'ready'");
  return { browser, gateway, folders };
}

for (const [transport, query] of [["webtransport", ""], ["websocket", "?transport=websocket"]]) {
  test(`the page names the host it shows and opens the one picked (${transport})`,
    needsBuiltPage(), async (t) => {
      const { browser, gateway, folders } = await twoHosts(t, query);
      assert.equal(await browser.run("return calloverdine.transport"), transport);

      // Without a choice, the first host, named as such.
      assert.deepEqual(JSON.parse(await browser.run(named)),
        [true, "first", "First box", ["First box", "Second box"]]);
      assert.equal(await shellFolder(browser), folders[0]);

      // Picked as a person picks it: the second host's terminals (none yet), and its shells.
      await browser.click("#host-select");
      await browser.click("#host-select option[value=second]");
      await browser.until("the second host's session",
        "return calloverdine.host === 'second' && calloverdine.state === 'ready'");
      assert.deepEqual(JSON.parse(await browser.run(named)),
        [true, "second", "Second box", ["First box", "Second box"]]);
      assert.deepEqual(await browser.run("return calloverdine.terminals()"), []);
      assert.equal(await browser.run("return document.getElementById('terminal-list').children.length"), 0);
      assert.equal(await shellFolder(browser), folders[1]);
      assert.equal(await browser.run("return calloverdine.transport"), transport);
      assert.equal(await browser.run("return calloverdine.lastError"), null);

      // The account page, opened from here, opens the terminals of the host picked again.
      await browser.click("#account-link");
      await browser.until("the account page", `${kPathname} === "/account" && ` +
        "document.getElementById('username').textContent === 'qelto'");
      await browser.click("#open-terminals");
      await browser.until("the second host from the account page",
        "return calloverdine.host === 'second' && calloverdine.state === 'ready' && " +
        "calloverdine.terminals().length === 1");
      assert.equal(await browser.run("return calloverdine.transport"), transport);

      // The address names the host: a reload shows it again, with the terminal opened there.
      assert.equal(new URL(await browser.run("return location.href")).searchParams.get("host"),
        "second");
      await browser.run("location.reload()");
      await browser.until("the second host again",
        "return calloverdine.host === 'second' && calloverdine.state === 'ready' && " +
        "calloverdine.terminals().length === 1");
      assert.deepEqual(JSON.parse(await browser.run(named)),
        [true, "second", "Second box", ["First box", "Second box"]]);

      // An id the gateway does not offer is said, and the first host shown instead.
      await browser.go(`${gateway.url}/?host=elsewhere`);
      await browser.until("the first host", "return calloverdine.host === 'first' && " +
        "calloverdine.state === 'ready' && calloverdine.terminals().length === 1");
      assert.equal(
        await browser.run("return document.getElementById('page-error').textContent"),
        "This gateway offers no host “elsewhere”; showing First box.");
    });
}
