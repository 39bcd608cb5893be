// The account view in headless Chromium, on a standalone gateway with an account: the saved
// hosts, the editor, discovered machines, and what the gateway keeps in the account file.

import assert from "node:assert/strict";
import fs from "node:fs";
import { test } from "node:test";

import {
  absentHost, Browser, kPathname, needsBrowser, Scope, signIn, signInView, startAccountGateway, textOf,
} from "./harness.mjs";

test("the account view lists the saved hosts and its editor rewrites the account file",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const folder = scope.folder();
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(folder)] }), Browser.open(scope)]);
    await signIn(browser, gateway.url);
    await browser.until("the workbench", `${kPathname} === "/"`);

    await browser.go(`${gateway.url}/account`);
    await browser.until("the user's name", `${textOf("username")} === "qelto"`);
    // The saved hosts' cards as [name, detail] pairs, in JSON.
    const cards = "JSON.stringify([...document.querySelectorAll('#remote-hosts .card')].map((c) => " +
      "[c.querySelector('.name').textContent, c.querySelector('.detail').textContent]))";
    assert.deepEqual(JSON.parse(await browser.run(`return ${cards}`)), [["Home", "127.0.0.1:9"]]);
    const before = fs.readFileSync(gateway.accountFile, "utf8");

    // An address that is not a socket address: the gateway's text in the editor, the dialog
    // still open with what was typed, and the file untouched.
    await browser.click("#add");
    await browser.until("the editor", "return document.getElementById('editor').open");
    assert.equal(await browser.run(textOf("editor-title")), "Add remote host");
    await browser.type("#remote-host-form input[name=label]", "Build box");
    await browser.type("#remote-host-form input[name=server]", "build.example:9999");
    await browser.type("#remote-host-form textarea[name=certificate_pem]",
      fs.readFileSync(absentHost(folder, "spare").trust_cert, "utf8"));
    await browser.type("#remote-host-form input[name=auth_token]", "c".repeat(64));
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the save error", `${textOf("save-error")} !== ""`);
    assert.match(await browser.run(textOf("save-error")), /invalid socket address/);
    assert.equal(await browser.run("return document.getElementById('editor').open"), true);
    assert.equal(await browser.run("return document.querySelector('#remote-host-form [name=label]').value"), "Build box");
    assert.equal(fs.readFileSync(gateway.accountFile, "utf8"), before);

    await browser.run("document.querySelector('#remote-host-form [name=server]').value = ''");
    await browser.type("#remote-host-form input[name=server]", "127.0.0.1:9777");
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the dialog to close", "return !document.getElementById('editor').open");
    await browser.until("the new card", `return ${cards} === arguments[0]`,
      JSON.stringify([["Home", "127.0.0.1:9"], ["Build box", "127.0.0.1:9777"]]));

    const saved = JSON.parse(fs.readFileSync(gateway.accountFile, "utf8"));
    assert.deepEqual(saved.connections.map((host) => [host.label, host.server, host.auth_token]),
      [["Home", "127.0.0.1:9", "a".repeat(64)], ["Build box", "127.0.0.1:9777", "c".repeat(64)]]);
    assert.match(saved.connections[1].id, /^host-[0-9a-f]{8}$/);

    // "Remove" has no confirmation step: the card goes, and so does the host in the file.
    await browser.run("[...document.querySelectorAll('#remote-hosts .card')]" +
      ".find((c) => c.textContent.includes('Build box')).querySelector('button.danger').click()");
    await browser.until("the card's removal", `return ${cards} === arguments[0]`,
      JSON.stringify([["Home", "127.0.0.1:9"]]));
    assert.deepEqual(JSON.parse(fs.readFileSync(gateway.accountFile, "utf8")).connections.map((h) => h.label), ["Home"]);

    await browser.click("#logout");
    await browser.until("the sign-in page", `${kPathname} === "/login"`);
    await signInView(browser);
  });

test("discovered machines offer to set them up, or to edit the saved host they match",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const folder = scope.folder();
    // Tailscale's status as the gateway's discovery reads it (names end in a dot, which the
    // gateway drops): this machine, a peer reachable
    // only over IPv6 and without a DNS name, and the saved host's machine.
    const tailscale = `${folder}/tailscale`;
    fs.writeFileSync(tailscale, `#!/bin/sh\n[ "$*" = "status --json" ] || exit 9\ncat <<'EOF'\n${JSON.stringify({
      BackendState: "Running",
      Self: { HostName: "gateway-box", DNSName: "gateway-box.tail.ts.net.", TailscaleIPs: ["100.64.0.1", "fd7a::1"],
              Online: true, OS: "linux" },
      Peer: {
        one: { HostName: "v6-only", DNSName: "", TailscaleIPs: ["fd7a::2"], Online: false, OS: "macOS" },
        two: { HostName: "home-box", DNSName: "home-box.tail.ts.net.", TailscaleIPs: ["127.0.0.1"], Online: true, OS: "linux" },
      },
    })}\nEOF\n`, { mode: 0o755 });
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(folder)], args: ["--tailscale", tailscale] }),
      Browser.open(scope)]);
    await signIn(browser, gateway.url);
    await browser.until("the workbench", `${kPathname} === "/"`);
    await browser.go(`${gateway.url}/account`);
    await browser.until("the saved hosts", "return document.querySelectorAll('#remote-hosts .card').length === 1");

    await browser.click("#discover");
    await browser.until("the discovery's count", `${textOf("discovery-status")} === ` +
      `"3 machines found. Saved machines are already available in your terminals."`);
    assert.deepEqual(JSON.parse(await browser.run(`return JSON.stringify([...document.querySelectorAll("#machines .card")]
      .map((c) => [c.querySelector(".name").textContent, c.querySelector(".detail").textContent,
                   c.querySelector(".badge").textContent, c.querySelector("button").textContent]))`)), [
      ["gateway-box", "linux · gateway-box.tail.ts.net", "Online", "Set up"],
      ["v6-only", "macOS · fd7a::2", "Offline", "Set up"],
      ["home-box", "linux · home-box.tail.ts.net", "Online", "Saved · Edit"],
    ]);
    assert.equal(await browser.run("return document.getElementById('discover').disabled"), false);

    const machineButton = (name) => browser.run(`[...document.querySelectorAll("#machines .card")]
      .find((c) => c.querySelector(".name").textContent === arguments[0]).querySelector("button").click()`, name);
    const field = (name) => browser.run(
      "return document.querySelector(`#remote-host-form [name=${arguments[0]}]`).value", name);

    // A new host from an IPv6-only machine: its address in brackets with the daemon's port.
    await machineButton("v6-only");
    await browser.until("the editor", "return document.getElementById('editor').open");
    assert.equal(await browser.run(textOf("editor-title")), "Add remote host");
    assert.deepEqual([await field("label"), await field("server"), await field("server_name")],
      ["v6-only", "[fd7a::2]:9999", "localhost"]);
    await browser.click("#cancel");
    await browser.until("the editor to close", "return !document.getElementById('editor').open");

    // The saved host's machine opens that host; saving without new credentials keeps them.
    await machineButton("home-box");
    await browser.until("the editor", "return document.getElementById('editor').open");
    assert.equal(await browser.run(textOf("editor-title")), "Edit remote host");
    assert.equal(await browser.run(textOf("credentials-hint")),
      "Leave certificate and token empty to keep the saved credentials.");
    assert.deepEqual([await field("id"), await field("label"), await field("certificate_pem"), await field("auth_token")],
      ["home", "Home", "", ""]);
    await browser.type("#remote-host-form input[name=label]", " again");
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the dialog to close", "return !document.getElementById('editor').open");
    await browser.until("the renamed card", "return document.querySelector('#remote-hosts .card .name').textContent === 'Home again'");
    const saved = JSON.parse(fs.readFileSync(gateway.accountFile, "utf8")).connections;
    assert.deepEqual(saved.map((host) => [host.id, host.label, host.auth_token]), [["home", "Home again", "a".repeat(64)]]);
    assert.match(saved[0].certificate_pem, /^-----BEGIN CERTIFICATE-----/);
  });
