// The appearance script's page logic outside a browser: validation, merging, theme resolution
// and colour arithmetic. Run with `node --test` (the gateway's tests do).
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const a = require(path.join(__dirname, "../../web_server/pages/appearance.js"));

const PREFS_ERROR = "Unsupported or damaged appearance preferences; original data was preserved.";
const LIBRARY_ERROR = "Unsupported, damaged, or oversized appearance library; original data was preserved.";

function theme(id, overrides = {}) {
  const rgb = [1, 2, 3];
  return {
    theme: {
      id, name: "Mine", appearance: "dark", colors: { ...a.BUILTINS.dark },
      terminal: { foreground: rgb, background: rgb, cursor: rgb, ansi: Array(16).fill(rgb) },
      ...overrides.theme,
    },
    author: "", source_format: "native", source: "{}",
    ...overrides.record,
  };
}

test("a new library and the device marker", () => {
  const fresh = a.newLibrary(false);
  assert.equal(fresh.preferences.appearance, "system");
  assert.equal(fresh.preferences.quick_setup_shown, false);
  assert.equal(Object.keys(fresh.preferences).length, 42);
  const marked = a.newLibrary(true);
  assert.equal(marked.preferences.appearance, "dark");
  assert.equal(marked.preferences.quick_setup_shown, true);
  assert.deepEqual(a.validateState(fresh), fresh);
});

test("stored preferences: optional keys filled, required ones demanded", () => {
  const prefs = { ...a.newLibrary(false).preferences };
  delete prefs.interface_style;
  delete prefs.quick_setup_shown;
  const filled = a.normalizePreferences(prefs);
  assert.equal(filled.interface_style, "themed");
  assert.equal(filled.quick_setup_shown, true);
  delete prefs.appearance;
  assert.throws(() => a.normalizePreferences(prefs), { message: PREFS_ERROR });
});

test("changes: ranges, nulls, unknown keys and themes", () => {
  const state = a.newLibrary(false);
  for (const bad of [{ ui_font_size: 21 }, { ui_font_weight: 450 }, { appearance: "Dark" }, { cursor_blink: "500" }]) {
    assert.throws(() => a.mergeChange(state, { preferences: bad }), { message: PREFS_ERROR }, JSON.stringify(bad));
  }
  const merged = a.mergeChange(state, { preferences: { ui_font_weight: 500, light_theme: null, nonsense: 1 } });
  assert.equal(merged.preferences.ui_font_weight, 500);
  assert.equal(merged.preferences.light_theme, "builtin:light");
  assert.equal("nonsense" in merged.preferences, false);
  assert.throws(() => a.mergeChange(state, [1]), { message: "Invalid appearance change." });

  const once = a.mergeChange(state, { upsert_themes: [theme("imported:mine")], preferences: { dark_theme: "imported:mine" } });
  const twice = a.mergeChange(once, { upsert_themes: [theme("imported:mine")] });
  assert.equal(twice.themes.length, 1);
  assert.throws(() => a.mergeChange(once, { upsert_themes: [theme("imported:mine", { theme: { name: "Other" } })] }),
    { message: "An installed theme with this identity has different contents." });
  assert.throws(() => a.mergeChange(state, { upsert_themes: [theme("mine")] }), { message: "Invalid installed theme." });
  const short = theme("imported:x");
  short.theme.terminal.ansi = short.theme.terminal.ansi.slice(1);
  assert.throws(() => a.mergeChange(state, { upsert_themes: [short] }), { message: "Invalid installed theme." });
  assert.throws(() => a.mergeChange(state, { upsert_themes: [theme("imported:x", { record: { source_format: "css" } })] }),
    { message: "Invalid installed theme metadata." });
  assert.throws(() => a.mergeChange(state, { upsert_themes: {} }), { message: "Invalid theme import." });
  assert.throws(() => a.mergeChange(once, { remove_themes: ["builtin:dark"] }), { message: "Built-in themes cannot be removed." });
  const removed = a.mergeChange(once, { remove_themes: ["imported:mine", "imported:absent"] });
  assert.equal(removed.themes.length, 0);
  assert.equal(removed.preferences.dark_theme, "builtin:dark");

  let full = state;
  for (let i = 0; i < 64; i++) full = a.mergeChange(full, { upsert_themes: [theme(`imported:${i}`)] });
  assert.throws(() => a.mergeChange(full, { upsert_themes: [theme("imported:65")] }), { message: LIBRARY_ERROR });
  assert.throws(() => a.validateState({ ...state, themes: [theme("imported:a"), theme("imported:a")] }),
    { message: "Duplicate theme identity." });
  assert.throws(() => a.validateRecord({ revision: -1, state }), { message: "Invalid appearance revision." });
});

test("themes resolve to installed, stock or built-in colours", () => {
  assert.equal(a.STOCK_THEMES.length, 32);
  assert.equal(a.STOCK_THEMES[23][0], "builtin:nord");
  const state = a.newLibrary(false);
  state.preferences.light_theme = "builtin:nord"; // a dark theme: light falls back
  state.preferences.dark_theme = "builtin:nord";
  assert.deepEqual(a.resolveTheme(state, "light"), a.BUILTINS.light);
  assert.equal(a.resolveTheme(state, "dark").background, 0x2e3440);
  const dark = a.STOCK_THEMES.find(([id]) => id === "builtin:dark")[1];
  assert.equal(dark, "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c");
});

test("interface styles and painting", () => {
  const modern = a.interfaceColors(a.BUILTINS.light, "light", "modern");
  assert.equal(modern.background, 0xfafafa);
  assert.equal(modern.chrome, 0xe7e7e7);
  assert.equal(modern.accent, a.BUILTINS.light.accent);

  const theme = { ...a.BUILTINS.dark, background: 0x000000, border: 0xff0000 };
  const blended = a.interfaceColors(theme, "dark", "blended");
  const grey = (c) => { const n = Math.floor((((c >> 16) & 255) + ((c >> 8) & 255) + (c & 255)) / 3); return n; };
  const n = grey(a.BUILTINS.dark.border);
  assert.equal(blended.border, (Math.floor((3 * n + 255) / 4) << 16) | (Math.floor(3 * n / 4) << 8) | Math.floor(3 * n / 4));
  assert.ok(a.contrast(a.BUILTINS.dark.text, blended.background) >= 4.5);

  assert.equal(a.primaryText(0x185caa), "#ffffff");
  assert.equal(a.primaryText(0x74ade8), "#000000");
  const cache = a.buildCache({ revision: 0, state: a.newLibrary(false) });
  cache.preferences.interface_style = "system";
  cache.preferences.appearance = "light";
  const plan = a.paintFromCache(cache, { dark: true, forced: false });
  assert.equal(plan.appearance, "dark");
  assert.equal(plan.colors.accent, a.BUILTINS.dark.accent);
  const forced = a.paintFromCache(cache, { dark: false, forced: true });
  assert.deepEqual(forced.colors, a.BUILTINS.light_high_contrast);
  const properties = a.paintProperties("light", a.BUILTINS.light);
  assert.equal(properties["--theme-selected-row-text"], "#162b46");
  assert.equal(properties["--theme-primary-text"], "#ffffff");
  assert.equal(properties["color-scheme"], "light");
  assert.throws(() => a.validateCache({ ...cache, light: { ...cache.light, text: 16777216 } }), { message: "Invalid appearance cache" });
});

test("export names", () => {
  assert.equal(a.exportName("My theme/2"), "My_theme_2.json");
  assert.equal(a.exportName("x.json"), "x.json");
  assert.equal(a.exportName(""), "theme.json");
  assert.equal(a.exportName("y".repeat(150)), "y".repeat(100) + ".json");
});
