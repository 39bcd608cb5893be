// The appearance script in headless Chromium: painting a theme, the startup cache that makes the
// next first paint, the library kept in the browser's IndexedDB, and tabs kept in step.

import assert from "node:assert/strict";
import { test } from "node:test";

import { absentHost, Browser, needsBrowser, Scope, startAccountGateway } from "./harness.mjs";

const PREFERENCES_ERROR =
  "Unsupported or damaged appearance preferences; original data was preserved.";
// What "builtin:nord" paints.
const NORD_BACKGROUND = "#2e3440";
const NORD = { preferences: { appearance: "dark", dark_theme: "builtin:nord" } };

// A gateway that serves the pages, and a browser on its sign-in page with the library loaded.
async function pageOnGateway(t) {
  const scope = new Scope(t);
  const [gateway, browser] = await Promise.all([
    startAccountGateway(scope, { hosts: [absentHost(scope.folder())] }),
    Browser.open(scope),
  ]);
  const open = async () => {
    await browser.go(`${gateway.url}/login`);
    await browser.run("return calloverdineAppearance.ready.then(() => true)");
  };
  await open();
  return { browser, open };
}

// Commits a change in the current tab: "stored", or the refusal's message.
const commit = (browser, change) => browser.run(
  "return calloverdineAppearance.commit(arguments[0]).then(() => 'stored', (e) => e.message)",
  typeof change === "string" ? change : JSON.stringify(change));

const painted = (browser) => browser.run(`
  const root = document.documentElement;
  return { background: root.style.getPropertyValue("--theme-background"),
           primaryText: root.style.getPropertyValue("--theme-primary-text"),
           scheme: root.style.getPropertyValue("color-scheme"), appearance: root.dataset.appearance,
           computed: getComputedStyle(root).getPropertyValue("--theme-background").trim() };`);

// The record the library keeps in IndexedDB, read beside the script's own connection.
const stored = (browser) => browser.run(`
  return new Promise((resolve, reject) => {
    const opening = indexedDB.open("calloverdine.appearance");
    opening.onerror = () => reject(opening.error);
    opening.onsuccess = () => {
      const db = opening.result;
      const read = db.transaction("appearance").objectStore("appearance").get("current");
      read.onsuccess = () => { db.close(); resolve(read.result ?? null); };
      read.onerror = () => reject(read.error);
    };
  });`);

test("a committed theme paints the page, and the next first paint comes from the startup cache",
  needsBrowser, async (t) => {
    const { browser, open } = await pageOnGateway(t);
    assert.equal(await commit(browser, NORD), "stored");
    assert.deepEqual(await painted(browser), {
      background: NORD_BACKGROUND, primaryText: "#000000", scheme: "dark", appearance: "dark",
      computed: NORD_BACKGROUND,
    });

    // The first value the script paints on the next visit, noted before any of the page's own
    // scripts run: it must already be the theme, before the library has been read.
    await browser.command("POST", "/goog/cdp/execute", {
      cmd: "Page.addScriptToEvaluateOnNewDocument",
      params: {
        source: `new MutationObserver((changes, observer) => {
          const value = document.documentElement?.style.getPropertyValue("--theme-background");
          if (value) { window.firstPaint = value; observer.disconnect(); }
        }).observe(document, { attributes: true, subtree: true, attributeFilter: ["style"] });`,
      },
    });
    await open();
    assert.equal(await browser.run("return window.firstPaint"), NORD_BACKGROUND);
    assert.equal((await painted(browser)).background, NORD_BACKGROUND);
  });

test("the library is kept in IndexedDB, and a refused change stores nothing",
  needsBrowser, async (t) => {
    const { browser, open } = await pageOnGateway(t);
    // A new browser stores the initial library at its first load.
    const first = await stored(browser);
    assert.equal(first.revision, 0);
    assert.equal(first.state.preferences.appearance, "system");
    assert.equal(first.state.preferences.quick_setup_shown, false);

    assert.equal(await commit(browser, { preferences: { ui_font_weight: 500 } }), "stored");
    const kept = await stored(browser);
    assert.equal(kept.revision, 1);
    assert.equal(kept.state.preferences.ui_font_weight, 500);

    for (const [change, message] of [
      [{ preferences: { ui_font_size: 21 } }, PREFERENCES_ERROR],
      [{ preferences: { ui_font_weight: 450 } }, PREFERENCES_ERROR],
      [{ remove_themes: ["builtin:dark"] }, "Built-in themes cannot be removed."],
      [[1], "Invalid appearance change."],
    ]) {
      assert.equal(await commit(browser, change), message, JSON.stringify(change));
    }
    assert.match(await commit(browser, "{not json"), /JSON/);
    assert.deepEqual(await stored(browser), kept);
    assert.deepEqual(JSON.parse(await browser.run("return calloverdineAppearance.status()")),
      { persistent: true, cache_saved: true, notice: "", revision: 1 });

    // Another page of the same browser starts from the stored library.
    await browser.newTab();
    await open();
    const status = JSON.parse(await browser.run("return calloverdineAppearance.status()"));
    assert.equal(status.revision, 1);
    const state = JSON.parse(await browser.run("return calloverdineAppearance.load()"));
    assert.equal(state.preferences.ui_font_weight, 500);
  });

test("a change committed in one tab repaints the other, and tabs committing together lose nothing",
  needsBrowser, async (t) => {
    const { browser, open } = await pageOnGateway(t);
    const first = await browser.tab();
    const second = await browser.newTab();
    await open();
    await browser.run(`window.heard = [];
      const channel = new BroadcastChannel("calloverdine.appearance");
      channel.onmessage = (e) => window.heard.push(e.data);`);
    const before = (await painted(browser)).background;
    assert.notEqual(before, NORD_BACKGROUND);

    await browser.switchTo(first);
    assert.equal(await commit(browser, NORD), "stored");
    await browser.switchTo(second);
    await browser.until("the second tab's repaint",
      `return getComputedStyle(document.documentElement)
         .getPropertyValue("--theme-background").trim() === "${NORD_BACKGROUND}"`);
    assert.deepEqual(await browser.run("return window.heard"), [1]);

    // Both tabs commit at once: the second starts its change without waiting, the first commits
    // its own; the stored revision rises by two and both tabs end up holding both changes.
    await browser.run("window.pending = calloverdineAppearance.commit(arguments[0])",
      JSON.stringify({ preferences: { ui_font_size: 16 } }));
    await browser.switchTo(first);
    assert.equal(await commit(browser, { preferences: { copy_on_select: true } }), "stored");
    await browser.switchTo(second);
    await browser.run("return window.pending");
    for (const tab of [first, second]) {
      await browser.switchTo(tab);
      const state = JSON.parse(await browser.run("return calloverdineAppearance.load()"));
      assert.equal(state.preferences.ui_font_size, 16);
      assert.equal(state.preferences.copy_on_select, true);
      assert.equal(state.preferences.dark_theme, "builtin:nord");
    }
    assert.equal((await stored(browser)).revision, 3);
  });
