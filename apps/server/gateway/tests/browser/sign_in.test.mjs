// The sign-in page in headless Chromium: what a person sees and clicks on gateways with and
// without an account, on loopback and on a public name, with the password or with WorkOS.

import assert from "node:assert/strict";
import http from "node:http";
import { test } from "node:test";

import {
  absentHost, Browser, kPathname, needsBrowser, Scope, shown, signIn, signInView,
  startAccountGateway, startLocalGateway, textOf, writeWorkbench,
} from "./harness.mjs";

test("signing in with the password: the form, its errors and the way to the workbench",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const [gateway, browser] = await Promise.all([
      startAccountGateway(scope, { hosts: [absentHost(scope.folder())] }), Browser.open(scope)]);

    // Signed out, the workbench's address leads to the sign-in form, with the test account
    // shown on this loopback address and no provider buttons.
    await browser.go(`${gateway.url}/`);
    await browser.until("the sign-in page", `${kPathname} === "/login"`);
    await signInView(browser);
    assert.equal(await browser.run(shown("login-hint")), true);
    assert.equal(await browser.run(shown("providers")), false);
    assert.equal(await browser.run("return document.activeElement.name"), "username");

    // A wrong password is shown where the person typed it, and the button works again.
    await browser.type("#login-form input[name=username]", "qelto");
    await browser.type("#login-form input[name=password]", "wrong");
    await browser.click("#login-form button[type=submit]");
    await browser.until("the refusal",
      `${textOf("login-error")} === "Incorrect username or password."`);
    const disabled = "return document.querySelector('#login-form button').disabled";
    assert.equal(await browser.run(disabled), false);
    assert.equal(await browser.run(kPathname), "/login");

    await signIn(browser, gateway.url);
    await browser.until("the workbench",
      `${kPathname} === "/" && document.title !== "Calloverdine · Account"`);
    // Signed in, the sign-in page sends the person straight back.
    await browser.go(`${gateway.url}/login`);
    await browser.until("the way back to the workbench", `${kPathname} === "/"`);
  });

test("on a gateway without an account the account view leads to the workbench",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const [gateway, browser] = await Promise.all([
      startLocalGateway(scope, { assets: writeWorkbench(`${scope.folder()}/dist`) }),
      Browser.open(scope),
    ]);
    await browser.go(`${gateway.url}/account`);
    await browser.until("the workbench", `${kPathname} === "/"`);
    // The sign-in form is still the way in it offers, and its refusal reads as a plain request
    // to sign in.
    await signIn(browser, gateway.url);
    await browser.until("the refusal", `${textOf("login-error")} === "Please sign in again."`);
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
          workos: {
            client_id: "client_browser",
            redirect_uri: "http://127.0.0.1:1/callback",
            api_base: apiBase,
          },
        },
      }),
      Browser.open(scope)]);
    await browser.go(`${gateway.url}/login`);
    await signInView(browser);
    assert.equal(await browser.run(shown("providers")), true);
    assert.equal(await browser.run(shown("login-form")), false);
    assert.equal(await browser.run(shown("login-hint")), false);
    assert.deepEqual(await browser.run(
      "return [...document.querySelectorAll('#providers a')]" +
      ".filter((a) => !a.hidden).map((a) => a.dataset.provider)"),
    ["github", "google"]);

    await browser.click("#providers a[data-provider=github]");
    await browser.until("WorkOS's page", "return document.title === 'WorkOS'");
    const arrived = new URL(arrivals.find((url) => url.startsWith("/user_management/")), apiBase);
    assert.equal(arrived.pathname, "/user_management/authorize");
    assert.equal(arrived.searchParams.get("provider"), "GitHubOAuth");
    assert.equal(arrived.searchParams.get("code_challenge_method"), "S256");
  });
