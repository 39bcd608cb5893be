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

// "builtin:nord"'s colours as a colour set, for `publish`.
const COLOR_KEYS = [
  "background", "sidebar_background", "chrome", "panel", "border", "divider", "muted", "text",
  "accent", "danger", "selected", "selected_row", "selected_row_text", "button", "hover", "overlay",
  "focus", "success", "warning", "cursor_text",
];
const NORD_COLORS = Object.fromEntries(("2e3440 333945 414753 373d48 4d535e 3d434f acb2bd d8dee9 " +
  "81a1c1 c9939d 545964 535f6f d8dee9 373d48 3d434f 20242d 97b0cb a3be8c ebcb8b 2e3440")
  .split(" ").map((hex, at) => [COLOR_KEYS[at], parseInt(hex, 16)]));

// Makes the browser prefer a dark or a light colour scheme, and waits until the page has heard
// of a change: a listener of the page's own, added after the appearance script's, has run.
async function preferScheme(browser, scheme) {
  const already = await browser.run(`window.heardScheme = false;
    const query = matchMedia("(prefers-color-scheme: dark)");
    if (query.matches === arguments[0]) return true;
    query.addEventListener("change", () => { window.heardScheme = true; }, { once: true });
    return false;`, scheme === "dark");
  await browser.command("POST", "/goog/cdp/execute", {
    cmd: "Emulation.setEmulatedMedia",
    params: { features: [{ name: "prefers-color-scheme", value: scheme }] },
  });
  if (!already) {
    await browser.until(`the page to hear of a ${scheme} scheme`, "return window.heardScheme");
  }
}

test("a system appearance follows the browser's colour scheme; a preview holds until reset",
  needsBrowser, async (t) => {
    const { browser } = await pageOnGateway(t);
    await preferScheme(browser, "dark");
    const platform = JSON.parse(await browser.run("return calloverdineAppearance.platform()"));
    assert.equal(platform.appearance, "dark");
    assert.deepEqual(await painted(browser), {
      background: "#282c34", primaryText: "#000000", scheme: "dark", appearance: "dark",
      computed: "#282c34",
    });
    await preferScheme(browser, "light");
    assert.deepEqual(await painted(browser), {
      background: "#fafafa", primaryText: "#ffffff", scheme: "light", appearance: "light",
      computed: "#fafafa",
    });

    // A preview is painted at once and stays while the platform changes, until reset.
    const publish = "try { calloverdineAppearance.publish(arguments[0], true); " +
      "return 'painted'; } catch (e) { return e.message; }";
    const nord = JSON.stringify({ appearance: "dark", colors: NORD_COLORS });
    assert.equal(await browser.run(publish, nord), "painted");
    assert.equal((await painted(browser)).background, NORD_BACKGROUND);
    await preferScheme(browser, "dark");
    assert.equal((await painted(browser)).background, NORD_BACKGROUND);
    for (const bad of [{ appearance: "dim", colors: NORD_COLORS },
                       { appearance: "dark", colors: { ...NORD_COLORS, text: -1 } }]) {
      assert.equal(await browser.run(publish, JSON.stringify(bad)), "Invalid appearance colors.");
    }
    assert.equal((await painted(browser)).background, NORD_BACKGROUND);
    await browser.run("return calloverdineAppearance.reset()");
    assert.equal((await painted(browser)).background, "#282c34");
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
