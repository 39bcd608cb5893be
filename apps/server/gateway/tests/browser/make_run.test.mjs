// The path a newcomer takes: the host started as `make run` starts it (scripts/run), its state in
// the daemon's state folder and none in the folder it was started from, and the built terminal
// page in headless Chromium: the connection token the host named (a wrong one said to be refused
// and asked for again first; no account page offered), a new terminal, keys typed into
// it and the shell's answer on its screen; then a second start on the same state folder, and the
// banner of a start that lets pages of this machine in without the token. Without
// the built page, the host starts all the same and its page says how to build the real one.
// Before all of it, the set-up that `make run`, `make daemon` and `make test` run first: without
// npm it stops nobody.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  Browser, needsBrowser, needsBuiltPage, runAsMakeRunDoes, Scope, startAsMakeRunDoes,
} from "./harness.mjs";

// Whether the token form shows, the status, and whether Reconnect shows.
const formAndStatus = `const $ = (id) => document.getElementById(id);
  return { form: !$('token-form').hidden, status: $('status').textContent,
           reconnect: !$('reconnect').hidden }`;

// What Debian's apt-get prints when it cannot install what it was asked for: progress and its
// account of the unmet dependencies on standard output, only at -q (at -qq, none of it), then
// its error on standard error.
const kAptProgress = ["Reading package lists...", "Building dependency tree...",
  "Reading state information..."];
const kAptRefusal = ["Some packages could not be installed. This may mean that you have",
  "requested an impossible situation or if you are using the unstable",
  "distribution that some required packages have not yet been created",
  "or been moved out of Incoming.",
  "The following information may help to resolve the situation:", "",
  "The following packages have unmet dependencies:"];

// scripts/setup with a PATH of its own: bash and grep, and stand-ins for `id` (the user `uid`),
// `dpkg-query` (every package installed, at version 1.0 or the one `versions` names, but Debian's
// npm and those of `notInstalled`), `apt-get` (which records what it was asked and, given
// `refusesNpm`, refuses npm with those lines of its account, printing what Debian's prints at
// the quietness it is asked for) and, when `npm` is set, `npm`. Its status, what it said and
// what apt-get was asked.
function runSetup(scope, { uid, notInstalled = [], versions = {}, refusesNpm = null, npm = false }) {
  const bin = scope.folder("calloverdine-setup-bin-");
  const asked = path.join(bin, "apt-get.asked");
  const standIn = (name, body) => fs.writeFileSync(path.join(bin, name), `#!/bin/sh\n${body}\n`,
    { mode: 0o755 });
  const lines = (list) => list.map((line) => JSON.stringify(line)).join(" ");
  for (const name of ["bash", "grep"]) {
    const found = spawnSync("/bin/sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
    fs.symlinkSync(found.stdout.trim(), path.join(bin, name));
  }
  standIn("id", `echo ${uid}`);
  const versionOf = Object.entries(versions).map(([p, v]) => `${p}) v=${v} ;;`).join(" ");
  standIn("dpkg-query", `for p; do :; done
case " npm ${notInstalled.join(" ")} " in *" $p "*) printf 'unknown ok not-installed' ;;
  *) case $p in ${versionOf} *) v=1.0 ;; esac; printf 'install ok installed\t%s' "$v" ;; esac`);
  standIn("apt-get", `echo "$*" >>'${asked}'
case " $* " in *" install "*) ;; *) exit 0 ;; esac
case " $* " in *" -qq "*) account=false ;; *) account=true; printf '%s\n' ${lines(kAptProgress)} ;; esac
case " $* " in *" npm "*) ${refusesNpm ? "" : "exit 0"}
  if $account; then printf '%s\n' ${lines([...kAptRefusal, ...(refusesNpm ?? [])])}; fi
  echo 'E: Unable to correct problems, you have held broken packages.' >&2; exit 100 ;; esac`);
  if (npm) standIn("npm", "exit 0");
  const setup = path.resolve(path.dirname(fileURLToPath(import.meta.url)),
    "../../../../../scripts/setup");
  const ran = spawnSync(setup, [], { encoding: "utf8", env: { PATH: bin } });
  const apt = fs.existsSync(asked) ? fs.readFileSync(asked, "utf8") : "";
  return { status: ran.status, err: ran.stderr, out: ran.stdout, apt };
}

const kInstall = "install -y -qq --no-install-recommends";
const kInstallNpm = "install -y -q --no-install-recommends npm";

test("the set-up without npm stops only a user who lacks other packages", async (t) => {
  const scope = new Scope(t);
  // Debian's apt-get on a machine whose nodejs came from elsewhere, as it answers there: among
  // packages that are not installed, the one installed that keeps npm out.
  const conflict = { versions: { nodejs: "20.11.1-1nodesource1" },
    refusesNpm: [" libnode108 : Conflicts: nodejs-legacy",
      " node-jest-worker : Depends: node-types-node", " nodejs : Conflicts: npm"],
    notInstalled: ["libnode108", "nodejs-legacy", "node-jest-worker", "node-types-node"] };
  const refusedBeside = /^setup: Debian's npm cannot be installed beside the installed nodejs 20\.11\.1-1nodesource1, so the browser page cannot be built .*; install the npm that goes with that Node\.js, then make web-build\n$/;
  const cases = [
    // A user who is not root: a missing npm is said, with what to do beside a Node.js from
    // elsewhere, and the build goes on.
    { uid: 1000, status: 0, said: /^setup: npm is missing, so the browser page cannot be built .*apt-get install npm, to add it; beside a Node\.js from elsewhere, which Debian's npm conflicts with, install the npm that goes with that Node\.js instead\n$/, apt: "" },
    // Other packages missing stop the build, npm named among them.
    { uid: 1000, notInstalled: ["cmake"], status: 1,
      said: /^setup: missing packages: cmake npm; run as root to install them\n$/, apt: "" },
    // As root, Debian's npm is installed when there is no npm command.
    { uid: 0, status: 0, said: /^$/, apt: `update -qq\n${kInstallNpm}\n` },
    // As root beside a nodejs that Debian's npm conflicts with: the package in the way is named,
    // and the set-up goes on without the page, the other packages installed first.
    { uid: 0, ...conflict, status: 0, said: refusedBeside, apt: `update -qq\n${kInstallNpm}\n` },
    { uid: 0, ...conflict, notInstalled: [...conflict.notInstalled, "cmake"], status: 0,
      said: refusedBeside, apt: `update -qq\n${kInstall} cmake\n${kInstallNpm}\n` },
    // Nothing installed in the way: apt-get's own account is said.
    { uid: 0, notInstalled: ["node-gyp"],
      refusesNpm: [" npm : Depends: node-gyp but it is not going to be installed"], status: 0,
      said: /^setup: apt-get could not install npm \(npm : Depends: node-gyp but it is not going to be installed\), so .*; resolve what apt-get names, then make web-build\n$/,
      apt: `update -qq\n${kInstallNpm}\n` },
    // An npm command from elsewhere is kept, and nothing is said.
    { uid: 1000, npm: true, status: 0, said: /^$/, apt: "" },
    { uid: 0, npm: true, status: 0, said: /^$/, apt: "" },
  ];
  for (const { status, said, apt, ...given } of cases) {
    const ran = runSetup(scope, given);
    const what = JSON.stringify(given);
    assert.equal(ran.status, status, `${what}: ${ran.out}${ran.err}`);
    assert.match(ran.err, said, what);
    assert.equal(ran.apt, apt, what);
  }
});

test("the host as make run starts it serves the built page, which opens a terminal and types",
  needsBuiltPage(), async (t) => {
    const scope = new Scope(t);
    const home = scope.folder("calloverdine-home-");
    const started = scope.folder("calloverdine-cwd-");
    const [host, browser] = await Promise.all([
      startAsMakeRunDoes(scope, {
        home,
        cwd: started,
        args: ["--listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0",
               "--webtransport-listen", "127.0.0.1:0", "--shell", "/bin/sh"],
      }),
      Browser.open(scope),
    ]);

    // Everything the host keeps is in the state folder, made private; nothing where it started.
    const state = path.join(home, ".local/state/calloverdine");
    assert.equal(host.tokenFile, path.join(state, "session.token"));
    for (const file of ["localhost.pem", "localhost.key", "session.token"]) {
      assert.ok(fs.statSync(path.join(state, file)).isFile(), `${file} in the state folder`);
    }
    assert.equal(fs.statSync(state).mode & 0o777, 0o700);
    assert.deepEqual(fs.readdirSync(started), []);
    assert.match(host.printed(), new RegExp(`State folder: ${state}\\.`));

    // The page asks for the token, as a person would give it. A host without an account offers
    // no account page.
    await browser.go(`${host.url}/`);
    await browser.until("the token form", "return !document.getElementById('token-form').hidden");
    assert.equal(await browser.run("return document.getElementById('account-link').hidden"), true);
    // A wrong one is said to be refused, and asked for again.
    await browser.type("#token-input", "0".repeat(64));
    await browser.click("#token-form button[type=submit]");
    await browser.until("the refusal", "return window.calloverdine.ended === 'token'");
    assert.deepEqual(await browser.run(formAndStatus), {
      form: true, status: "The host did not accept the connection token.", reconnect: false,
    });
    await browser.run("document.getElementById('token-input').value = ''");
    await browser.type("#token-input", fs.readFileSync(host.tokenFile, "utf8").trim());
    await browser.click("#token-form button[type=submit]");
    await browser.until("the connected page", "return window.calloverdine.state === 'ready'");
    assert.deepEqual(await browser.run(formAndStatus),
      { form: false, status: "Connected", reconnect: false });

    await browser.click("#new-terminal");
    await browser.until("the new terminal opened", "return window.calloverdine.opened !== null");
    // The renderer has the focus once a terminal is open: keys go there, Enter included.
    await browser.until("the shell's prompt", "return window.calloverdine.screenText().trim()");
    await browser.typeIntoFocus("echo typed-$((6*7))\uE007");
    const screen = await browser.until("the shell's answer on the screen",
      "const text = window.calloverdine.screenText(); return /^typed-42$/m.test(text) && text");
    assert.match(screen, /echo typed-\$\(\(6\*7\)\)/);
    assert.equal(await browser.run("return window.calloverdine.lastError"), null);

    // A second start on the same state folder, as make run or make daemon does it, says who
    // holds it (its process and address) and fails, instead of leaving at once without a word.
    for (const mode of [[], ["--daemon"]]) {
      const second = runAsMakeRunDoes({
        home, cwd: started, args: [...mode, "--listen", "127.0.0.1:0"],
      });
      assert.equal(second.status, 1, second.out + second.err);
      assert.match(second.err, new RegExp(`another terminal host serves ${state} ` +
        `\\(process \\d+, listening on 127\\.0\\.0\\.1:\\d+\\);`));
    }
  });

test("without the built page the host still starts, and its Browser UI says how to build it",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const home = scope.folder("calloverdine-home-");
    const [host, browser] = await Promise.all([
      startAsMakeRunDoes(scope, {
        home,
        cwd: scope.folder("calloverdine-cwd-"),
        args: ["--listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0",
               "--webtransport-listen", "127.0.0.1:0"],
        assets: path.join(home, "no-page-here"),
      }),
      Browser.open(scope),
    ]);
    // Both say what to do where a Node.js from elsewhere keeps Debian's npm out.
    const beside = /apt-get install npm; beside a Node\.js from elsewhere, which Debian's npm conflicts with, the npm that goes with that Node\.js\)/;
    assert.match(host.errors(), /the browser page is not built .*make web-build/);
    assert.match(host.errors(), beside);
    assert.match(host.printed(), /until the page is built it asks for nothing and says how/);
    assert.doesNotMatch(host.printed(), /the page asks for the connection token/);
    await browser.go(`${host.url}/`);
    const said = await browser.until("the page that says how to build the real one",
      "const p = document.getElementById('page-not-built'); return p && p.textContent");
    assert.match(said, /make web-build/);
    assert.match(said.replace(/\s+/g, " "), beside);
  });

test("with --dev-auto-connect the banner says pages come in without the token",
  needsBrowser, async (t) => {
    const scope = new Scope(t);
    const host = await startAsMakeRunDoes(scope, {
      home: scope.folder("calloverdine-home-"),
      cwd: scope.folder("calloverdine-cwd-"),
      args: ["--listen", "127.0.0.1:0", "--web-listen", "127.0.0.1:0",
             "--webtransport-listen", "127.0.0.1:0", "--dev-auto-connect"],
    });
    assert.match(host.printed(), /pages of this machine come in without the connection token/);
    assert.doesNotMatch(host.printed(), /the page asks for the connection token/);
  });
