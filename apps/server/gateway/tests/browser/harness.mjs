// What the gateway's browser tests share: the built server program run as real processes on
// 127.0.0.1 (a private daemon, the daemon with its browser UI, a standalone gateway with an
// account), headless Chromium driven through chromedriver's W3C WebDriver HTTP interface, and
// the teardown of all of it, also when a test fails.
//
// Where things are: CALLOVERDINE_SERVER names the server program (CTest sets it to this build's);
// without it the ASan build of this checkout is used. CHROMIUM and CHROMEDRIVER name the browser
// and its driver (default /usr/bin/chromium and /usr/bin/chromedriver). Without them the tests
// skip, unless CI is set: a CI machine that lost its browser must fail, not pass by skipping.
// CALLOVERDINE_WEB_ASSETS names the built terminal page (default apps/web/dist of this checkout,
// which `make web-build`, `make run` and `make test` build when npm is there); the tests of the
// built page skip without it, under the same rule.
//
// Every wait polls for a condition under a deadline meant to fire only on a real hang: the
// server is an instrumented build and the machine may be loaded.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, "../../../../..");

const serverProgram =
  process.env.CALLOVERDINE_SERVER || path.join(checkout, "build/asan/bin/calloverdine-server");
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const chromedriver = process.env.CHROMEDRIVER || "/usr/bin/chromedriver";

// The longest any condition may take before the test calls it a hang.
const kDeadline = 90_000;

const executable = (file) => {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return true;
  } catch {
    return false;
  }
};

// Why the browser tests cannot run here, or null when they can. Under CI a missing program is a
// failure of the set-up, reported by throwing when a test file loads.
const browserMissing = (() => {
  const missing = [
    [chromium, "Chromium"],
    [chromedriver, "chromedriver"],
    [serverProgram, "the server program (build calloverdine-server first)"],
  ].filter(([file]) => !executable(file));
  if (missing.length === 0) return null;
  const named = missing.map(([file, what]) => `${what} at ${file}`).join(", ");
  const reason = `browser tests need ${named}`;
  if (process.env.CI) throw new Error(`${reason}; CI is set, so this is a failure, not a skip`);
  return `${reason} (scripts/setup installs the browser)`;
})();

// The options of a test that needs the browser: skipped, with the reason, where it is missing.
export const needsBrowser = browserMissing ? { skip: browserMissing } : {};

// The terminal page as `make web-build` builds it.
export const builtPage =
  process.env.CALLOVERDINE_WEB_ASSETS || path.join(checkout, "apps/web/dist");

// The options of a test that drives the built page in the browser; asked for by the files of
// such tests only, so that under CI a missing page fails those files and no other.
export function needsBuiltPage() {
  if (browserMissing) return { skip: browserMissing };
  if (fs.existsSync(path.join(builtPage, "index.html"))) return {};
  const reason = `the built terminal page at ${builtPage} (make web-build)`;
  if (process.env.CI) throw new Error(`tests need ${reason}; CI is set, so this is a failure`);
  return { skip: `tests need ${reason}` };
}

// Polls `check` until it gives a truthy value, which it returns; fails with `what` and the last
// value or error once the deadline passes.
async function waitFor(what, check, timeout = kDeadline) {
  const end = Date.now() + timeout;
  let last;
  for (let pause = 20; ; pause = Math.min(pause * 2, 250)) {
    try {
      const value = await check();
      if (value) return value;
      last = value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      const shown = last instanceof Error ? last.message : JSON.stringify(last);
      throw new Error(`timed out waiting for ${what} (last: ${shown})`);
    }
    await new Promise((resolve) => setTimeout(resolve, pause));
  }
}

// Everything one test starts, undone in reverse order when the test ends, pass or fail.
export class Scope {
  constructor(t) {
    this.undo = [];
    t.after(() => this.close());
  }

  defer(step) {
    this.undo.push(step);
  }

  async close() {
    const errors = [];
    while (this.undo.length > 0) {
      try {
        await this.undo.pop()();
      } catch (error) {
        errors.push(error);
      }
    }
    if (errors.length > 0) throw errors[0];
  }

  folder(name = "calloverdine-browser-") {
    const made = fs.mkdtempSync(path.join(os.tmpdir(), name));
    // A browser's last helper processes may still be writing its profile as they end.
    this.defer(() =>
      fs.rmSync(made, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 }));
    return made;
  }
}

// A port that was free a moment ago, for the one address a test must know before the server
// starts (an origin given on the command line).
function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// One run of a program: its output kept, its exit awaited.
class Child {
  constructor(program, args, { cwd, env, group = false } = {}) {
    this.out = "";
    this.err = "";
    // Told by no service manager, without colours.
    const environment = { ...process.env, NO_COLOR: "1", ...env };
    delete environment.NOTIFY_SOCKET;
    this.process = spawn(program, args, {
      cwd,
      env: environment,
      stdio: ["ignore", "pipe", "pipe"],
      detached: group,
    });
    this.group = group;
    this.process.stdout.setEncoding("utf8").on("data", (text) => (this.out += text));
    this.process.stderr.setEncoding("utf8").on("data", (text) => (this.err += text));
    this.exited = new Promise((resolve) => {
      this.process.on("exit", (code, signal) => resolve({ code, signal }));
      this.process.on("error", (error) => resolve({ code: -1, signal: null, error }));
    });
    this.status = null;
    this.exited.then((status) => (this.status = status));
  }

  // The first match of `pattern` in standard output; fails if the program ends first.
  async output(pattern, what) {
    return waitFor(what, () => {
      const found = this.out.match(pattern);
      if (found) return found;
      if (this.status) {
        const status = JSON.stringify(this.status);
        throw new Error(`the program ended (${status}): ${this.out}${this.err}`);
      }
      return null;
    });
  }

  signal(name) {
    if (this.status) return;
    try {
      if (this.group) process.kill(-this.process.pid, name);
      else this.process.kill(name);
    } catch {
      // Already gone.
    }
  }

  // SIGTERM, then SIGKILL if it has not ended within the deadline; the exit status.
  async stop() {
    this.signal("SIGTERM");
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(() => {
        this.signal("SIGKILL");
        resolve();
      }, kDeadline);
    });
    await Promise.race([this.exited, late]);
    clearTimeout(timer);
    return this.exited;
  }
}

// Runs the server program to its end (for its one-shot subcommands).
function runServer(args, cwd) {
  const env = { ...process.env, NO_COLOR: "1" };
  const ran = spawnSync(serverProgram, args, { cwd, encoding: "utf8", env });
  if (ran.status !== 0) {
    throw new Error(`${serverProgram} ${args.join(" ")} failed: ${ran.stdout}${ran.stderr}`);
  }
}

// Starts the server program; stopped when the scope closes, and a stop that does not end
// cleanly (an error status, a sanitizer report) fails the test.
async function startServer(scope, args, cwd, ready, env = {}) {
  const child = new Child(serverProgram, args, { cwd, env });
  let url;
  try {
    [, url] = await child.output(ready, `the server's banner ${ready}`);
  } catch (error) {
    await child.stop();
    throw error;
  }
  scope.defer(async () => {
    const { code, signal } = await child.stop();
    if (code !== 0) {
      throw new Error(`the server ended with ${code ?? signal}:\n${child.out}${child.err}`);
    }
  });
  return { child, url };
}

// The five workbench files the gateway serves from its assets folder; `pages` replaces some of
// them (by file name) with a test's own.
export function writeWorkbench(folder, pages = {}) {
  fs.mkdirSync(folder, { recursive: true });
  for (const name of ["index.html", "style.css", "bootstrap.js", "app.js", "app_bg.wasm"]) {
    fs.writeFileSync(path.join(folder, name), pages[name] ?? `${name} of the stub workbench\n`);
  }
  return folder;
}

// The stub workbench under stub/: a page that opens terminal sessions and shows what they
// received, for the tests to drive.
export function writeStubWorkbench(folder) {
  const stub = (name) => fs.readFileSync(path.join(here, "stub", name), "utf8");
  return writeWorkbench(folder, {
    "index.html": stub("index.html"),
    "bootstrap.js": stub("session.js"),
  });
}

// A certificate and its key made by the server program itself.
function makeCertificate(folder, stem = "daemon") {
  const certificate = path.join(folder, `${stem}.pem`);
  const key = path.join(folder, `${stem}.key`);
  runServer(["init-cert", "--cert", certificate, "--key", key], folder);
  return { certificate, key };
}

// The private native daemon on a free loopback port: its address, certificate and token, and
// `stop()`, which stops it as SIGTERM does (its exit status is still checked at the end).
export async function startDaemon(scope, args = []) {
  const state = path.join(scope.folder(), "state");
  const { url, child } = await startServer(
    scope,
    ["--daemon", "--state-dir", state, "--listen", "127.0.0.1:0", ...args],
    path.dirname(state),
    /listening on (\S+)\n/,
  );
  return {
    address: url,
    certificate: path.join(state, "localhost.pem"),
    token: path.join(state, "session.token"),
    stop: () => child.stop(),
  };
}

const makeRun = path.join(checkout, "scripts/run");
const makeRunEnvironment = (home, assets = builtPage) => ({
  HOME: home, XDG_STATE_HOME: "", CALLOVERDINE_SERVER: serverProgram,
  CALLOVERDINE_WEB_ASSETS: assets,
});

// scripts/run to its end, as `startAsMakeRunDoes` starts it: its status and what it printed.
export function runAsMakeRunDoes({ home, cwd, args = [] }) {
  const ran = spawnSync(makeRun, args, {
    cwd, encoding: "utf8", env: { ...process.env, NO_COLOR: "1", ...makeRunEnvironment(home) },
  });
  return { status: ran.status, out: ran.stdout, err: ran.stderr };
}

// The terminal host as `make run` starts it (scripts/run), with its Browser UI, in `cwd`, with
// `home` as HOME and no XDG_STATE_HOME, serving the page of `assets` (the built one unless
// named): its address, the token file it names and everything it printed so far.
export async function startAsMakeRunDoes(scope, { home, cwd, args = [], assets }) {
  const child = new Child(makeRun, args, { cwd, env: makeRunEnvironment(home, assets) });
  let found;
  try {
    found = await child.output(
      /Browser UI: (\S+)\n[^]*Connection token file: (\S+)\n/, "the host's banner");
  } catch (error) {
    await child.stop();
    throw error;
  }
  scope.defer(async () => {
    const { code, signal } = await child.stop();
    if (code !== 0) {
      throw new Error(`the host ended with ${code ?? signal}:\n${child.out}${child.err}`);
    }
  });
  const [, url, tokenFile] = found;
  return {
    url: url.replace(/\/$/, ""), tokenFile, printed: () => child.out, errors: () => child.err,
  };
}

const webListeners = (port = 0) => [
  "--web-listen", `127.0.0.1:${port}`, "--webtransport-listen", "127.0.0.1:0",
];

// The daemon with its own browser UI on free loopback ports, serving `assets`: its address
// ("http://127.0.0.1:…").
export async function startLocalGateway(scope, { assets, args = [] }) {
  const folder = scope.folder();
  const { certificate, key } = makeCertificate(folder);
  const { url } = await startServer(
    scope,
    [
      "--state-dir", path.join(folder, "state"), "--listen", "127.0.0.1:0",
      "--cert", certificate, "--key", key, "--token-file", path.join(folder, "session.token"),
      "--web-assets", assets, ...webListeners(), ...args,
    ],
    folder,
    /Browser UI: (\S+)\n/,
  );
  return { url: url.replace(/\/$/, "") };
}

// A standalone gateway with an account (password "qelto" unless the registry says otherwise)
// over a registry of the given hosts. `registry` adds members to the registry file (WorkOS
// settings, say). With `name`, the gateway also answers the browser origin http://{name}:{port}
// (the port chosen here, as the origin must be named before the gateway starts). Its address,
// origin, account file, folder and what it printed so far (`printed()`). `args` are more options
// of the server program, `env` more variables of its environment.
export async function startAccountGateway(scope, options) {
  const { hosts, registry = {}, name, assets, args: more = [], env } = options;
  const folder = scope.folder();
  const registryFile = path.join(folder, "hosts.json");
  fs.writeFileSync(registryFile,
    JSON.stringify({ account_file: "state/web.json", ...registry, hosts }));
  const args = [
    "--web-hosts", registryFile, "--token-file", path.join(folder, "gateway.token"),
    "--web-assets", assets ?? writeWorkbench(path.join(folder, "dist")), ...more,
  ];
  const ready = /Browser gateway: (\S+)\n/;
  const made = ({ url, child }, origin) => ({
    url: url.replace(/\/$/, ""), origin, accountFile: path.join(folder, "state/web.json"), folder,
    printed: () => child.out,
  });
  if (!name) {
    return made(await startServer(scope, [...args, ...webListeners()], folder, ready, env));
  }
  // Another program may take the port between its choice and the bind: then choose again.
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const origin = `http://${name}:${port}`;
    try {
      const started = await startServer(
        scope, [...args, ...webListeners(port), "--web-origin", origin], folder, ready, env);
      return made(started, origin);
    } catch (error) {
      if (attempt === 3 || !/in use/i.test(error.message)) throw error;
    }
  }
}

// A registry host for `startAccountGateway` that names a daemon that is not running: enough
// for the pages, which never dial it.
export function absentHost(folder, id = "home", label = "Home") {
  const { certificate } = makeCertificate(folder, id);
  const token = path.join(folder, `${id}.token`);
  fs.writeFileSync(token, `${"a".repeat(64)}\n`, { mode: 0o600 });
  return { id, label, server: "127.0.0.1:9", trust_cert: certificate, token_file: token };
}

const ELEMENT = "element-6066-11e4-a52e-4f735466cecf";

// chromedriver on a port of its own choosing; the port. Told to choose, it now and then exits
// with "IPv4 port not available" on a busy machine (a port it picked was taken for the other
// address family): started again, it picks another. Any other end fails at once.
async function startDriver(scope) {
  for (let attempt = 1; ; attempt++) {
    const driver = new Child(chromedriver, ["--port=0"], { group: true });
    scope.defer(() => driver.stop());
    try {
      const [, port] =
        await driver.output(/started successfully on port (\d+)/, "chromedriver's port");
      return port;
    } catch (error) {
      if (attempt === 3 || !/port not available/.test(driver.out + driver.err)) throw error;
    }
  }
}

// One Chromium session through chromedriver: headless, a fresh profile of its own, loopback
// only. `hostRules` maps host names for the browser (Chromium's --host-resolver-rules), so a
// page can be opened under a name that is not a loopback address while still reaching 127.0.0.1.
export class Browser {
  static async open(scope, { hostRules } = {}) {
    const profile = scope.folder("calloverdine-chromium-");
    const port = await startDriver(scope);
    const browser = new Browser(`http://127.0.0.1:${port}`);
    const args = [
      "--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      `--user-data-dir=${profile}`, "--window-size=1200,900",
    ];
    // Chromium refuses to run as root inside its own sandbox.
    if (process.getuid?.() === 0) args.push("--no-sandbox");
    if (hostRules) args.push(`--host-resolver-rules=${hostRules}`);
    const session = await browser.command("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: "chrome",
          "goog:chromeOptions": { binary: chromium, args },
          timeouts: { script: kDeadline, pageLoad: kDeadline, implicit: 0 },
        },
      },
    });
    browser.session = session.sessionId;
    scope.defer(() => browser.command("DELETE", ""));
    return browser;
  }

  constructor(base) {
    this.base = base;
    this.session = null;
  }

  // One WebDriver command; `path` is below the session unless it starts at /session.
  async command(method, path, body) {
    const address = path.startsWith("/session")
      ? `${this.base}${path}`
      : `${this.base}/session/${this.session}${path}`;
    const answer = await fetch(address, {
      method,
      // A page script may take up to the deadline: only a browser that stopped answering waits
      // longer.
      signal: AbortSignal.timeout(2 * kDeadline),
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const parsed = await answer.json();
    if (!answer.ok) {
      const { error, message } = parsed.value ?? {};
      throw new Error(`WebDriver ${method} ${path}: ${error}: ${message}`);
    }
    return parsed.value;
  }

  go(url) {
    return this.command("POST", "/url", { url });
  }

  // Runs `script` (a function body) in the page with `args`; a returned promise is awaited.
  run(script, ...args) {
    return this.command("POST", "/execute/sync", { script, args });
  }

  // Waits until `script` gives a truthy value in the page (a page that is reloading counts as
  // not yet).
  until(what, script, ...args) {
    return waitFor(what, () => this.run(script, ...args));
  }

  // The element `css` selects, waiting for it to exist.
  async element(css) {
    const found = await waitFor(`an element ${css}`, async () => {
      const value = await this.command("POST", "/element", { using: "css selector", value: css });
      return value[ELEMENT];
    });
    return found;
  }

  async click(css) {
    await this.command("POST", `/element/${await this.element(css)}/click`, {});
  }

  async type(css, text) {
    await this.command("POST", `/element/${await this.element(css)}/value`, { text });
  }

  // Keys typed into whatever element has the focus, as a person's keyboard would.
  async typeIntoFocus(text) {
    const focused = await this.command("GET", "/element/active");
    await this.command("POST", `/element/${focused[ELEMENT]}/value`, { text });
  }

  // A new tab, made current; its handle.
  async newTab() {
    const { handle } = await this.command("POST", "/window/new", { type: "tab" });
    await this.switchTo(handle);
    return handle;
  }

  async tab() {
    return this.command("GET", "/window");
  }

  switchTo(handle) {
    return this.command("POST", "/window", { handle });
  }
}

// Scripts that read the page: whether the element with that id is shown, its text, the path.
export const shown = (id) => `return !document.getElementById(${JSON.stringify(id)}).hidden`;
export const textOf = (id) => `return document.getElementById(${JSON.stringify(id)}).textContent`;
export const kPathname = "return location.pathname";

// The sign-in page, ready for a person: the password form or the provider buttons shown.
export async function signInView(browser) {
  await browser.until("the sign-in view",
    "return !document.getElementById('login-form').hidden || " +
    "!document.getElementById('providers').hidden");
}

// Signs in with the account's default login through the page's form, as a person would.
export async function signIn(browser, url) {
  await browser.go(`${url}/login`);
  await signInView(browser);
  await browser.type("#login-form input[name=username]", "qelto");
  await browser.type("#login-form input[name=password]", "qelto");
  await browser.click("#login-form button[type=submit]");
}
