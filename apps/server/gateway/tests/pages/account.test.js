// The account page's own logic outside a browser. Run with `node --test`.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const source = fs.readFileSync(path.join(__dirname, "../../web_server/pages/account.js"), "utf8");
const page = import(`data:text/javascript,${encodeURIComponent(source)}`);

test("the test account hint is for loopback pages only", async () => {
  const { isLoopbackHost } = await page;
  for (const host of ["localhost", "LOCALHOST", "127.0.0.1", "127.8.9.10", "[::1]"]) assert.ok(isLoopbackHost(host), host);
  for (const host of ["gw.example", "10.0.0.1", "127.0.0.1.example", "localhost.example", ""]) assert.ok(!isLoopbackHost(host), host);
});

test("discovered machines: saved match, chosen address and the daemon address", async () => {
  const { savedHostFor, chosenAddress, daemonAddress } = await page;
  const saved = [{ id: "a", server: "100.64.0.2:9999" }, { id: "b", server: "[fd7a::5]:9999" }];
  assert.equal(savedHostFor({ addresses: ["100.64.0.2"] }, saved).id, "a");
  assert.equal(savedHostFor({ addresses: ["fd7a::5"] }, saved).id, "b");
  assert.equal(savedHostFor({ addresses: ["100.64.0.20"] }, saved), null);
  assert.equal(chosenAddress({ addresses: ["fd7a::9", "100.64.0.9"] }), "100.64.0.9");
  assert.equal(chosenAddress({ addresses: ["fd7a::9"] }), "fd7a::9");
  assert.equal(chosenAddress({ addresses: [] }), null);
  assert.equal(daemonAddress("fd7a::9"), "[fd7a::9]:9999");
  assert.equal(daemonAddress("100.64.0.9"), "100.64.0.9:9999");
});

test("blank credentials are left out of a saved host", async () => {
  const { remoteHostBody } = await page;
  assert.deepEqual(remoteHostBody({ id: "h", label: "L", server: "1.2.3.4:9", server_name: "localhost", certificate_pem: " \n", auth_token: "" }),
    { id: "h", label: "L", server: "1.2.3.4:9", server_name: "localhost" });
  assert.equal(remoteHostBody({ auth_token: "t" }).auth_token, "t");
});

test("open terminals goes back to the host the terminal page showed, while the account has it", async () => {
  const { terminalsAddress } = await page;
  const saved = [{ id: "first" }, { id: "a b&c" }];
  const cases = [
    ["?host=a+b%26c", "/?host=a+b%26c"],
    ["?host=first&transport=websocket", "/?host=first&transport=websocket"],
    // A host removed meanwhile, or none named: the terminal page's own choice.
    ["?host=gone&transport=websocket", "/?transport=websocket"],
    ["?host=gone", "/"],
    ["", "/"],
  ];
  for (const [search, address] of cases) assert.equal(terminalsAddress(search, saved), address, search);
});
