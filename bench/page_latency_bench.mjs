// Keystroke to screen in the host's own terminal page: the release server with its browser UI on
// 127.0.0.1 serving apps/web/dist, headless Chromium driven through chromedriver (as the
// gateway's browser tests drive it), keys typed into `cat` at a person's pace. Each key is a
// keydown on the renderer's input element, as the browser delivers it; its time runs until the
// page's `#screen-text` shows the echo (the page writes it once the renderer has drawn the
// replica). Printed for a fresh terminal and after `seq 1 20000` (20,000 lines of scrollback),
// p50 and p90 in milliseconds.
//
//   node bench/page_latency_bench.mjs [keys]
//
// CALLOVERDINE_SERVER names the server program (default build/bin/calloverdine-server, the
// release tree's), CHROMIUM and CHROMEDRIVER the browser and its driver. Without them, or
// without a built page (make web-build), it says so and ends without figures.

import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const checkout = path.resolve(here, "..");
process.env.CALLOVERDINE_SERVER ||= path.join(checkout, "build/bin/calloverdine-server");
// PAGE_DIST names another build of the page (to compare two builds on one host).
const dist = process.env.PAGE_DIST || path.join(checkout, "apps/web/dist");
const keys = Number(process.argv[2] ?? 120);

const { Browser, Scope, needsBrowser, startLocalGateway } =
  await import("../apps/server/gateway/tests/browser/harness.mjs");

if (needsBrowser.skip) {
  console.log(`page latency: skipped, ${needsBrowser.skip}`);
  process.exit(0);
}
if (!fs.existsSync(path.join(dist, "app.js"))) {
  console.log("page latency: skipped, the page is not built (make web-build)");
  process.exit(0);
}

// Types `count` keys into the opened terminal, which runs cat, one every `pace` ms; each key's
// time from its keydown to the screen text that shows it. Runs in the page.
const typeKeys = `
  const [count, pace, done] = arguments;
  const input = document.querySelector("#terminal-screen textarea");
  const text = document.getElementById("screen-text");
  const letters = "abcdefghijklmnopqrstuvwxyz";
  const times = [];
  const hostTimes = [];
  let line = "";
  // The screen's rows up to its last one that is not blank.
  const shownRows = () => {
    const rows = text.textContent.split("\\n");
    while (rows.length > 1 && rows[rows.length - 1] === "") rows.pop();
    return rows;
  };
  const lastLine = () => shownRows().at(-1);
  const until = (check) => new Promise((resolve) => {
    if (check()) return resolve();
    const observer = new MutationObserver(() => {
      if (check()) {
        observer.disconnect();
        resolve();
      }
    });
    observer.observe(text, { childList: true, characterData: true, subtree: true });
  });
  const shows = (want) => until(() => lastLine() === want);
  // The typed line and cat's copy of it, one under the other.
  const echoed = (typed) => until(() => {
    const rows = shownRows();
    return rows.length >= 2 && rows.at(-1) === typed && rows.at(-2) === typed;
  });
  const press = (key) => input.dispatchEvent(new KeyboardEvent("keydown", {
    key, code: key.length === 1 ? "Key" + key.toUpperCase() : key, bubbles: true, cancelable: true,
  }));
  (async () => {
    for (let i = 0; i < count; i++) {
      if (line.length === 40) {
        // A new line now and then, so that the echo never wraps: not timed.
        press("Enter");
        await echoed(line);
        line = "";
      }
      const letter = letters[i % letters.length];
      line += letter;
      const start = performance.now();
      press(letter);
      await shows(line);
      times.push(performance.now() - start);
      const arrived = calloverdine.arrivals?.().find((at) => at >= start);
      if (arrived !== undefined) hostTimes.push(arrived - start);
      await new Promise((resolve) => setTimeout(resolve, pace));
    }
    done({ times, hostTimes });
  })();
`;

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];

async function measure(browser, label) {
  const draws = "return calloverdine.draws?.() ?? { screen: 0, whole: 0 }";
  const before = await browser.run(draws);
  const { times, hostTimes } =
    await browser.command("POST", "/execute/async", { script: typeKeys, args: [keys, 40] });
  const sorted = [...times].sort((a, b) => a - b);
  const host = [...hostTimes].sort((a, b) => a - b);
  const fixed = (value) => value.toFixed(1).padStart(7);
  console.log(`${label.padEnd(34)} p50 ${fixed(percentile(sorted, 0.5))} ms   p90 ${
    fixed(percentile(sorted, 0.9))} ms   max ${fixed(sorted[sorted.length - 1])} ms   keys ${sorted.length}`);
  const after = await browser.run(draws);
  if (host.length > 0) {
    console.log(`${"".padEnd(34)} key to the host's first bytes: p50 ${
      fixed(percentile(host, 0.5))} ms   p90 ${fixed(percentile(host, 0.9))} ms`);
  }
  console.log(`${"".padEnd(34)} updates drawn from the screen's top ${after.screen - before.screen}, ` +
    `whole ${after.whole - before.whole}`);
}

// Types a command line through the page's hooks and waits until the screen shows `mark`.
async function run(browser, line, mark) {
  await browser.run("calloverdine.sendText(arguments[0]); calloverdine.sendKey('Enter')", line);
  await browser.until(`the screen to show ${mark}`,
    "return document.getElementById('screen-text').textContent.includes(arguments[0])", mark);
}

const scope = new Scope({ after() {} });
try {
  const [gateway, browser] = await Promise.all([
    startLocalGateway(scope, { assets: dist, args: ["--shell", "/bin/sh", "--dev-auto-connect"] }),
    Browser.open(scope),
  ]);
  // PAGE_QUERY: the page address's query, ?transport=websocket to time the WebSocket.
  await browser.go(`${gateway.url}/${process.env.PAGE_QUERY ?? ""}`);
  await browser.until("the page's connection", "return calloverdine.state === 'ready'");
  await browser.run("calloverdine.create()");
  await browser.until("the new terminal's screen",
    "return calloverdine.opened !== null && calloverdine.revision() > 0");
  await run(browser, "PS1='$ '; echo re''ady", "ready");
  await run(browser, "exec cat", "exec cat");
  await browser.run("return new Promise((resolve) => setTimeout(resolve, 500))");
  console.log(`page latency (${await browser.run("return calloverdine.transport")}, headless Chromium)`);
  await measure(browser, "fresh terminal, cat");

  // Again in a second terminal with 20,000 lines of scrollback.
  await browser.run("calloverdine.create()");
  await browser.until("the second terminal",
    "return calloverdine.terminals().length === 2 && calloverdine.opened === calloverdine.terminals()[1].id && calloverdine.revision() > 0");
  await run(browser, "PS1='$ '; seq 1 20000; echo seq-d''one", "seq-done");
  await run(browser, "exec cat", "exec cat");
  await browser.run("return new Promise((resolve) => setTimeout(resolve, 500))");
  await measure(browser, "after seq 1 20000, cat");
} finally {
  await scope.close();
}
