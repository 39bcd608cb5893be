// The sign-in and account page in headless Chromium, against a standalone gateway with an
// account: what a person sees and clicks, and what the gateway keeps.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import { test } from "node:test";

import { absentHost, Browser, needsBrowser, Scope, startAccountGateway } from "./harness.mjs";

const shown = (id) => `return !document.getElementById(${JSON.stringify(id)}).hidden`;
const text = (id) => `return document.getElementById(${JSON.stringify(id)}).textContent`;
const path = "return location.pathname";

// The sign-in view, ready for a person: the password form or the provider buttons.
async function signInView(browser) {
  await browser.until("the sign-in view",
    "return !document.getElementById('login-form').hidden || !document.getElementById('providers').hidden");
}

async function signIn(browser, url, password) {
  await browser.go(`${url}/login`);
  await signInView(browser);
  await browser.type("#login-form input[name=username]", "qelto");
  await browser.type("#login-form input[name=password]", password);
  await browser.click("#login-form button[type=submit]");
}

test("signing in with the password: the form, its errors and the way to the workbench",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(scope.folder())] }), Browser.open(scope)]);

    // Signed out, the workbench's address leads to the sign-in form, with the test account
    // shown on this loopback address and no provider buttons.
    await browser.go(`${gateway.url}/`);
    await browser.until("the sign-in page", `${path} === "/login"`);
    await signInView(browser);
    assert.equal(await browser.run(shown("login-hint")), true);
    assert.equal(await browser.run(shown("providers")), false);
    assert.equal(await browser.run("return document.activeElement.name"), "username");

    // A wrong password is shown where the person typed it, and the button works again.
    await browser.type("#login-form input[name=username]", "qelto");
    await browser.type("#login-form input[name=password]", "wrong");
    await browser.click("#login-form button[type=submit]");
    await browser.until("the refusal", `${text("login-error")} === "Incorrect username or password."`);
    assert.equal(await browser.run("return document.querySelector('#login-form button').disabled"), false);
    assert.equal(await browser.run(path), "/login");

    await signIn(browser, gateway.url, "qelto");
    await browser.until("the workbench", `${path} === "/" && document.title !== "Calloverdine · Account"`);
    // Signed in, the sign-in page sends the person straight back.
    await browser.go(`${gateway.url}/login`);
    await browser.until("the way back to the workbench", `${path} === "/"`);
  });

test("the account view lists the saved hosts and its editor rewrites the account file",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const folder = scope.folder();
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(folder)] }), Browser.open(scope)]);
    await signIn(browser, gateway.url, "qelto");
    await browser.until("the workbench", `${path} === "/"`);

    await browser.go(`${gateway.url}/account`);
    await browser.until("the user's name", `${text("username")} === "qelto"`);
    // The saved hosts' cards as [name, detail] pairs, in JSON.
    const cards = "JSON.stringify([...document.querySelectorAll('#remote-hosts .card')].map((c) => " +
      "[c.querySelector('.name').textContent, c.querySelector('.detail').textContent]))";
    assert.deepEqual(JSON.parse(await browser.run(`return ${cards}`)), [["Home", "127.0.0.1:9"]]);
    const before = fs.readFileSync(gateway.accountFile, "utf8");

    // An address that is not a socket address: the gateway's text in the editor, the dialog
    // still open with what was typed, and the file untouched.
    await browser.click("#add");
    await browser.until("the editor", "return document.getElementById('editor').open");
    assert.equal(await browser.run(text("editor-title")), "Add remote host");
    await browser.type("#remote-host-form input[name=label]", "Build box");
    await browser.type("#remote-host-form input[name=server]", "build.example:9999");
    await browser.type("#remote-host-form textarea[name=certificate_pem]",
      fs.readFileSync(absentHost(folder, "spare").trust_cert, "utf8"));
    await browser.type("#remote-host-form input[name=auth_token]", "c".repeat(64));
    await browser.click("#remote-host-form button[type=submit]");
    await browser.until("the save error", `${text("save-error")} !== ""`);
    assert.match(await browser.run(text("save-error")), /invalid socket address/);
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
  });

test("on an address that is not loopback the test account stays hidden",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(scope.folder())], name: "gateway.test" }),
      Browser.open(scope, { hostRules: "MAP gateway.test 127.0.0.1" })]);
    await browser.go(`${gateway.origin}/login`);
    await signInView(browser);
    assert.equal(await browser.run("return location.hostname"), "gateway.test");
    assert.equal(await browser.run(shown("login-form")), true);
    assert.equal(await browser.run(shown("login-hint")), false);
  });

test("with WorkOS sign-in only the provider buttons show, and they start the sign-in",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    // WorkOS's sign-in page: the browser only needs to arrive there.
    const arrivals = [];
    const workos = http.createServer((request, answer) => {
      arrivals.push(request.url);
      answer.writeHead(200, { "Content-Type": "text/html" }).end("<title>WorkOS</title>");
    });
    await new Promise((resolve) => workos.listen(0, "127.0.0.1", resolve));
    scope.defer(() => new Promise((resolve) => workos.close(resolve)));
    const apiBase = `http://127.0.0.1:${workos.address().port}`;

    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, {
        hosts: [absentHost(scope.folder())],
        registry: {
          workos: { client_id: "client_browser", redirect_uri: "http://127.0.0.1:1/callback", api_base: apiBase },
        },
      }),
      Browser.open(scope)]);
    await browser.go(`${gateway.url}/login`);
    await signInView(browser);
    assert.equal(await browser.run(shown("providers")), true);
    assert.equal(await browser.run(shown("login-form")), false);
    assert.equal(await browser.run(shown("login-hint")), false);
    assert.deepEqual(await browser.run(
      "return [...document.querySelectorAll('#providers a')].filter((a) => !a.hidden).map((a) => a.dataset.provider)"),
    ["github", "google"]);

    await browser.click("#providers a[data-provider=github]");
    await browser.until("WorkOS's page", "return document.title === 'WorkOS'");
    const arrived = new URL(arrivals.find((url) => url.startsWith("/user_management/")), apiBase);
    assert.equal(arrived.pathname, "/user_management/authorize");
    assert.equal(arrived.searchParams.get("provider"), "GitHubOAuth");
    assert.equal(arrived.searchParams.get("code_challenge_method"), "S256");
  });
