// The account view in headless Chromium, on a standalone gateway with an account: the saved
// hosts, the editor, discovered machines, and what the gateway keeps in the account file.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import {
  absentHost, Browser, kPathname, needsBrowser, Scope, signIn, signInView, startAccountGateway,
  textOf,
} from "./harness.mjs";

const editorOpen = "return document.getElementById('editor').open";
const editorClosed = "return !document.getElementById('editor').open";
// The cards under `list` as [name, detail, ...the texts of `more` selectors], in JSON.
const cardsOf = (list, ...more) => `JSON.stringify([...document.querySelectorAll("${list} .card")]
  .map((c) => [".name", ".detail", ${more.map((m) => `"${m}"`).join(", ")}]
    .map((part) => c.querySelector(part).textContent)))`;
const savedCards = cardsOf("#remote-hosts");

// The saved hosts in the account file, as [id, label, server, token].
const accountHosts = (file) => JSON.parse(fs.readFileSync(file, "utf8")).connections
  .map((host) => [host.id, host.label, host.server, host.auth_token]);

// A gateway with the account of one saved host (id "home" at 127.0.0.1:9), a browser signed
// in on its account view.
async function accountView(scope, args = []) {
  const folder = scope.folder();
  const [gateway, browser] = await Promise.all([
    startAccountGateway(scope, { hosts: [absentHost(folder)], args }),
    Browser.open(scope),
  ]);
  await signIn(browser, gateway.url);
  await browser.until("the workbench", `${kPathname} === "/"`);
  await browser.go(`${gateway.url}/account`);
  await browser.until("the user's name", `${textOf("username")} === "qelto"`);
  return { gateway, browser, folder };
}

const field = (browser, name) => browser.run(
  "return document.querySelector(`#remote-host-form [name=${arguments[0]}]`).value", name);

test("the account view lists the saved hosts and its editor rewrites the account file",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const { gateway, browser, folder } = await accountView(scope);
    assert.deepEqual(JSON.parse(await browser.run(`return ${savedCards}`)),
      [["Home", "127.0.0.1:9"]]);
    const before = fs.readFileSync(gateway.accountFile, "utf8");

    // An address that is not a socket address: the gateway's text in the editor, the dialog
    // still open with what was typed, and the file untouched.
    await browser.click("#add");
    await browser.until("the editor", editorOpen);
    assert.equal(await browser.run(textOf("editor-title")), "Add remote host");
    await browser.type("#remote-host-form input[name=label]", "Build box");
    await browser.type("#remote-host-form input[name=server]", "build.example:9999");
    await browser.type("#remote-host-form textarea[name=certificate_pem]",
      fs.readFileSync(absentHost(folder, "spare").trust_cert, "utf8"));
    await browser.type("#remote-host-form input[name=auth_token]", "c".repeat(64));
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the save error", `${textOf("save-error")} !== ""`);
    assert.match(await browser.run(textOf("save-error")), /invalid socket address/);
    assert.equal(await browser.run(editorOpen), true);
    assert.equal(await field(browser, "label"), "Build box");
    assert.equal(fs.readFileSync(gateway.accountFile, "utf8"), before);

    await browser.run("document.querySelector('#remote-host-form [name=server]').value = ''");
    await browser.type("#remote-host-form input[name=server]", "127.0.0.1:9777");
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the dialog to close", editorClosed);
    await browser.until("the new card", `return ${savedCards} === arguments[0]`,
      JSON.stringify([["Home", "127.0.0.1:9"], ["Build box", "127.0.0.1:9777"]]));
    const saved = accountHosts(gateway.accountFile);
    assert.deepEqual(saved.map(([, ...rest]) => rest), [
      ["Home", "127.0.0.1:9", "a".repeat(64)],
      ["Build box", "127.0.0.1:9777", "c".repeat(64)],
    ]);
    assert.match(saved[1][0], /^host-[0-9a-f]{8}$/);

    // "Remove" has no confirmation step: the card goes, and so does the host in the file.
    await browser.run(`[...document.querySelectorAll("#remote-hosts .card")]
      .find((c) => c.textContent.includes("Build box")).querySelector("button.danger").click()`);
    await browser.until("the card's removal", `return ${savedCards} === arguments[0]`,
      JSON.stringify([["Home", "127.0.0.1:9"]]));
    assert.deepEqual(accountHosts(gateway.accountFile).map(([, label]) => label), ["Home"]);

    await browser.click("#logout");
    await browser.until("the sign-in page", `${kPathname} === "/login"`);
    await signInView(browser);
  });

// Tailscale's status as the gateway's discovery reads it (names end in a dot, which the gateway
// drops): this machine, a peer reachable only over IPv6 and without a DNS name, and the saved
// host's machine.
const kStatus = {
  BackendState: "Running",
  Self: {
    HostName: "gateway-box", DNSName: "gateway-box.tail.ts.net.",
    TailscaleIPs: ["100.64.0.1", "fd7a::1"], Online: true, OS: "linux",
  },
  Peer: {
    one: {
      HostName: "v6-only", DNSName: "", TailscaleIPs: ["fd7a::2"], Online: false, OS: "macOS",
    },
    two: {
      HostName: "home-box", DNSName: "home-box.tail.ts.net.", TailscaleIPs: ["127.0.0.1"],
      Online: true, OS: "linux",
    },
  },
};

test("discovered machines offer to set them up, or to edit the saved host they match",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const tailscale = `${scope.folder()}/tailscale`;
    fs.writeFileSync(tailscale, `#!/bin/sh
[ "$*" = "status --json" ] || exit 9
cat <<'EOF'
${JSON.stringify(kStatus)}
EOF
`, { mode: 0o755 });
    const { gateway, browser } = await accountView(scope, ["--tailscale", tailscale]);

    await browser.click("#discover");
    await browser.until("the discovery's count", `${textOf("discovery-status")} === ` +
      `"3 machines found. Saved machines are already available in your terminals."`);
    const machines = cardsOf("#machines", ".badge", "button");
    assert.deepEqual(JSON.parse(await browser.run(`return ${machines}`)), [
      ["gateway-box", "linux · gateway-box.tail.ts.net", "Online", "Set up"],
      ["v6-only", "macOS · fd7a::2", "Offline", "Set up"],
      ["home-box", "linux · home-box.tail.ts.net", "Online", "Saved · Edit"],
    ]);
    assert.equal(await browser.run("return document.getElementById('discover').disabled"), false);

    const machineButton = (name) => browser.run(`[...document.querySelectorAll("#machines .card")]
      .find((c) => c.querySelector(".name").textContent === arguments[0])
      .querySelector("button").click()`, name);
    const fields = (...names) => Promise.all(names.map((name) => field(browser, name)));

    // A new host from an IPv6-only machine: its address in brackets with the daemon's port.
    await machineButton("v6-only");
    await browser.until("the editor", editorOpen);
    assert.equal(await browser.run(textOf("editor-title")), "Add remote host");
    assert.deepEqual(await fields("label", "server", "server_name"),
      ["v6-only", "[fd7a::2]:9999", "localhost"]);
    await browser.click("#cancel");
    await browser.until("the editor to close", editorClosed);

    // The saved host's machine opens that host; saving without new credentials keeps them.
    await machineButton("home-box");
    await browser.until("the editor", editorOpen);
    assert.equal(await browser.run(textOf("editor-title")), "Edit remote host");
    assert.equal(await browser.run(textOf("credentials-hint")),
      "Leave certificate and token empty to keep the saved credentials.");
    assert.deepEqual(await fields("id", "label", "certificate_pem", "auth_token"),
      ["home", "Home", "", ""]);
    await browser.type("#remote-host-form input[name=label]", " again");
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the dialog to close", editorClosed);
    await browser.until("the renamed card", `return ${savedCards} === arguments[0]`,
      JSON.stringify([["Home again", "127.0.0.1:9"]]));
    assert.deepEqual(accountHosts(gateway.accountFile),
      [["home", "Home again", "127.0.0.1:9", "a".repeat(64)]]);
    const [kept] = JSON.parse(fs.readFileSync(gateway.accountFile, "utf8")).connections;
    assert.match(kept.certificate_pem, /^-----BEGIN CERTIFICATE-----/);
  });
