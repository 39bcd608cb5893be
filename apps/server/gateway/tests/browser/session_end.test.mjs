// What the built terminal page says when its session ends, in headless Chromium on a standalone
// gateway with an account: a host that is down is said to be not reachable, with Reconnect and
// without the token form (the gateway holds the credential), and the gateway logs the relay that
// failed; a live host picked then connects with nothing of the refusal left on the page. A host
// that refuses the gateway's token, or holds another certificate than the gateway's, is named
// with what it refused; a host that stops while shown is said to have stopped. Over WebTransport
// and over the WebSocket alike.

import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";

import {
  absentHost, Browser, builtPage, kPathname, needsBuiltPage, Scope, shown, signIn,
  startAccountGateway, startDaemon,
} from "./harness.mjs";

// What a person sees of the page: the status and its state, the error, and which of the token
// form, Reconnect and the Account link show.
const seen = `const $ = (id) => document.getElementById(id);
  return JSON.stringify({
    state: $('status').dataset.state, status: $('status').textContent,
    error: $('page-error').hidden ? null : $('page-error').textContent,
    tokenForm: !$('token-form').hidden, reconnect: !$('reconnect').hidden,
    account: !$('account-link').hidden, ended: calloverdine.ended,
  })`;

// What a test starts first: a daemon whose shells are /bin/sh and a browser, and a folder.
async function daemonAndBrowser(t) {
  const scope = new Scope(t);
  const [daemon, browser] = await Promise.all([
    startDaemon(scope, ["--shell", "/bin/sh"]),
    Browser.open(scope),
  ]);
  return { scope, folder: scope.folder(), daemon, browser };
}

for (const [transport, query] of [["webtransport", ""], ["websocket", "&transport=websocket"]]) {
  test(`a host that is down is said to be not reachable, and a live one picked connects (${transport})`,
    needsBuiltPage(), async (t) => {
      const { folder, daemon, browser, scope } = await daemonAndBrowser(t);
      // Nothing answers at the down host's address (127.0.0.1:9).
      const down = absentHost(folder, "down", "Down box");
      const gateway = await startAccountGateway(scope, {
        hosts: [
          down,
          { id: "live", label: "Live box", server: daemon.address, trust_cert: daemon.certificate,
            token_file: daemon.token },
        ],
        assets: builtPage,
      });
      await signIn(browser, gateway.url);
      await browser.until("the workbench", `${kPathname} === "/"`);
      await browser.go(`${gateway.url}/?host=down${query}`);

      await browser.until("the session's end", "return calloverdine.ended !== null");
      assert.equal(await browser.run("return calloverdine.transport"), transport);
      const said = JSON.parse(await browser.run(seen));
      assert.match(said.error, /^Could not connect to host: ./);
      assert.deepEqual({ ...said, error: undefined }, {
        state: "closed", status: "The host is not reachable.", error: undefined,
        tokenForm: false, reconnect: true, account: true, ended: "unreachable",
      });
      // Whoever runs the gateway learns it too, at the default level.
      assert.match(gateway.printed(),
        /\binfo .*a browser session could not reach the host at 127\.0\.0\.1:9: ./);

      // Reconnect asks the gateway again and is told the same; Reconnect shows again only then.
      await browser.click("#reconnect");
      await browser.until("the second end",
        "return calloverdine.ended === 'unreachable' && !document.getElementById('reconnect').hidden");
      assert.equal(await browser.run(shown("token-form")), false);

      // The live host, picked as a person picks it: connected, nothing of the refusal left.
      await browser.click("#host-select");
      await browser.click("#host-select option[value=live]");
      await browser.until("the live host's session",
        "return calloverdine.host === 'live' && calloverdine.state === 'ready'");
      assert.deepEqual(JSON.parse(await browser.run(seen)), {
        state: "ready", status: "Connected", error: null, tokenForm: false, reconnect: false,
        account: true, ended: null,
      });
    });
}

test("a host that refuses the gateway is named with what it refused, and one that stops is said to",
  needsBuiltPage(), async (t) => {
    const { folder, daemon, browser, scope } = await daemonAndBrowser(t);
    const wrongToken = path.join(folder, "wrong.token");
    fs.writeFileSync(wrongToken, `${"c".repeat(64)}\n`, { mode: 0o600 });
    const live = { server: daemon.address, trust_cert: daemon.certificate, token_file: daemon.token };
    const gateway = await startAccountGateway(scope, {
      hosts: [
        { id: "token", label: "Token box", ...live, token_file: wrongToken },
        { id: "cert", label: "Cert box", ...live,
          trust_cert: absentHost(folder, "other").trust_cert },
        { id: "live", label: "Live box", ...live },
      ],
      assets: builtPage,
    });
    await signIn(browser, gateway.url);
    await browser.until("the workbench", `${kPathname} === "/"`);

    const refused = {
      token: "The host “Token box” refused the gateway's token.",
      cert: "The host “Cert box” does not hold the certificate the gateway has for it.",
    };
    for (const [transport, query] of [["webtransport", ""], ["websocket", "&transport=websocket"]]) {
      for (const [host, status] of Object.entries(refused)) {
        await browser.go(`${gateway.url}/?host=${host}${query}`);
        await browser.until(`the session with ${host}`, "return calloverdine.ended !== null");
        assert.equal(await browser.run("return calloverdine.transport"), transport);
        // The status says it all: the same words are not shown twice.
        assert.deepEqual(JSON.parse(await browser.run(seen)), {
          state: "closed", status, error: null, tokenForm: false, reconnect: true, account: true,
          ended: "refused",
        }, `${host} (${transport})`);
      }
    }
    // Whoever runs the gateway learns it too, with what the host did.
    assert.match(gateway.printed(), new RegExp(
      `\\binfo .*the host at ${daemon.address} did not take a browser session: .*certificate`));

    await browser.go(`${gateway.url}/?host=live`);
    await browser.until("the live host's session", "return calloverdine.state === 'ready'");
    await daemon.stop();
    await browser.until("the stopped host's end", "return calloverdine.ended !== null");
    assert.deepEqual(JSON.parse(await browser.run(seen)), {
      state: "closed", status: "The host stopped.", error: null, tokenForm: false, reconnect: true,
      account: true, ended: "stopped",
    });
  });
