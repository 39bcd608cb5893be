/* Device-local appearance. Theme files are data; no source URLs are fetched. */
// Paints every page of the gateway from the appearance library of this browser (IndexedDB),
// through a small startup cache in local storage so the first paint never waits, keeps every
// tab in step, and offers the workbench `calloverdineAppearance`. All values it exchanges are
// JSON texts. It never makes a network request and the gateway holds no copy of the library.
(function () {
  "use strict";

  const COLOR_KEYS = [
    "background", "sidebar_background", "chrome", "panel", "border", "divider", "muted", "text",
    "accent", "danger", "selected", "selected_row", "selected_row_text", "button", "hover",
    "overlay", "focus", "success", "warning", "cursor_text",
  ];
  const SURFACE_KEYS = [
    "background", "sidebar_background", "chrome", "panel", "border", "divider", "button", "hover",
    "overlay", "selected_row",
  ];
  const BUILTINS = {
    light: {
      background: 0xfafafa,
      sidebar_background: 0xf0f1f3,
      chrome: 0xe5e7eb,
      panel: 0xffffff,
      border: 0xadb3bf,
      divider: 0xd4d8df,
      muted: 0x535b68,
      text: 0x20242c,
      accent: 0x185caa,
      danger: 0xad2532,
      selected: 0xdbeafe,
      selected_row: 0xd8e5f5,
      selected_row_text: 0x162b46,
      button: 0xe8ebef,
      hover: 0xe0e5ec,
      overlay: 0x525a66,
      focus: 0x005fcc,
      success: 0x26692b,
      warning: 0x805500,
      cursor_text: 0xffffff,
    },
    dark: {
      background: 0x282c34,
      sidebar_background: 0x2d3038,
      chrome: 0x3b414d,
      panel: 0x2f343e,
      border: 0x464b57,
      divider: 0x373c46,
      muted: 0xa9afbc,
      text: 0xdce0e5,
      accent: 0x74ade8,
      danger: 0xf0878d,
      selected: 0x293b5b,
      selected_row: 0x454a56,
      selected_row_text: 0xdce0e5,
      button: 0x2e343e,
      hover: 0x363c46,
      overlay: 0x12161c,
      focus: 0x91bfff,
      success: 0x98c379,
      warning: 0xe5c07b,
      cursor_text: 0x18202c,
    },
    light_high_contrast: {
      background: 0xffffff,
      sidebar_background: 0xf7f7f7,
      chrome: 0xeeeeee,
      panel: 0xffffff,
      border: 0x222222,
      divider: 0x666666,
      muted: 0x383838,
      text: 0x000000,
      accent: 0x003b80,
      danger: 0x970000,
      selected: 0xcddfff,
      selected_row: 0xcddfff,
      selected_row_text: 0x000000,
      button: 0xf0f0f0,
      hover: 0xe1e1e1,
      overlay: 0x000000,
      focus: 0x000080,
      success: 0x005000,
      warning: 0x694400,
      cursor_text: 0xffffff,
    },
    dark_high_contrast: {
      background: 0x000000,
      sidebar_background: 0x080808,
      chrome: 0x151515,
      panel: 0x080808,
      border: 0xbcbcbc,
      divider: 0x888888,
      muted: 0xd0d0d0,
      text: 0xffffff,
      accent: 0x8fcfff,
      danger: 0xffa6a6,
      selected: 0x153b62,
      selected_row: 0x153b62,
      selected_row_text: 0xffffff,
      button: 0x191919,
      hover: 0x292929,
      overlay: 0x000000,
      focus: 0xffff00,
      success: 0x9cff9c,
      warning: 0xffe780,
      cursor_text: 0x000000,
    },
  };

  // The workbench's stock themes: appearance, then the twenty colours in COLOR_KEYS order.
  // Rows marked PENDING hold the built-in palette of their appearance until the workbench's own
  // colours for that theme are copied in; their names and order are final.
  const STOCK_THEMES = [
    ["builtin:light", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"],
    ["builtin:dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"],
    ["builtin:light-high-contrast", "light ffffff f7f7f7 eeeeee ffffff 222222 666666 383838 000000 003b80 970000 cddfff cddfff 000000 f0f0f0 e1e1e1 000000 000080 005000 694400 ffffff"],
    ["builtin:dark-high-contrast", "dark 000000 080808 151515 080808 bcbcbc 888888 d0d0d0 ffffff 8fcfff ffa6a6 153b62 153b62 ffffff 191919 292929 000000 ffff00 9cff9c ffe780 000000"],
    ["builtin:alabaster", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:ayu-mirage", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:catppuccin-latte", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:catppuccin-mocha", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:dracula", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:everforest-dark-soft", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:everforest-light-soft", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:flexoki-dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:flexoki-light", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:github-dark-dimmed", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:gruvbox-dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:gruvbox-light", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:iterm2-solarized-dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:iterm2-solarized-light", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:kanagawa-wave", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:melange-dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:miasma", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:monokai-pro", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:night-owl", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:nord", "dark 2e3440 333945 414753 373d48 4d535e 3d434f acb2bd d8dee9 81a1c1 c9939d 545964 535f6f d8dee9 373d48 3d434f 20242d 97b0cb a3be8c ebcb8b 2e3440"],
    ["builtin:one-half-dark", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:oxblood", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:poimandres", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:rose-pine-dawn", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:rose-pine-moon", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:tokyonight-day", "light fafafa f0f1f3 e5e7eb ffffff adb3bf d4d8df 535b68 20242c 185caa ad2532 dbeafe d8e5f5 162b46 e8ebef e0e5ec 525a66 005fcc 26692b 805500 ffffff"], // PENDING
    ["builtin:tokyonight-night", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
    ["builtin:vesper", "dark 282c34 2d3038 3b414d 2f343e 464b57 373c46 a9afbc dce0e5 74ade8 f0878d 293b5b 454a56 dce0e5 2e343e 363c46 12161c 91bfff 98c379 e5c07b 18202c"], // PENDING
  ];

  const CACHE_KEY = "calloverdine.appearance.cache.v1";
  const DEVICE_KEY = "calloverdine.device";
  const DATABASE = "calloverdine.appearance";
  const STORE = "appearance";
  const CHANNEL = "calloverdine.appearance";
  const MAX_BYTES = 8388608;
  const MAX_FILE_BYTES = 524288;
  const MAX_THEMES = 64;
  const MAX_CACHE_LENGTH = 32768;
  const OPEN_LIMIT_MS = 2000;

  const BOOL = { bool: true };
  const oneOf = (...values) => ({ oneOf: values });
  const range = (min, max, step) => ({ range: [min, max, step] });
  const TEXT = { text: true };
  // Mirrors the workbench's AppearancePreferences: [key, rule, default, required].
  const PREFERENCES = [
    ["appearance", oneOf("system", "light", "dark"), "system", true],
    ["interface_style", oneOf("modern", "system", "themed", "blended"), "themed", false],
    ["light_theme", TEXT, "builtin:light", true],
    ["dark_theme", TEXT, "builtin:dark", true],
    ["transparency", oneOf("system", "opaque"), "system", true],
    ["terminal_transparency", range(0, 80, 1), 35, false],
    ["ui_transparency", range(0, 80, 1), 45, false],
    ["material", oneOf("frosted", "liquid"), "frosted", false],
    ["contrast_correction", BOOL, true, false],
    ["copy_flash", BOOL, true, false],
    ["copy_on_select", BOOL, false, false],
    ["drag_selects", BOOL, true, false],
    ["cursor_style", oneOf("block", "bar", "underline"), "block", false],
    ["cursor_blink", oneOf(0, 400, 500, 600, 800), 500, false],
    ["reduce_motion", BOOL, false, false],
    ["program_clipboard", BOOL, true, false],
    ["shell_integration", BOOL, true, false],
    ["git_branch", BOOL, true, false],
    ["host_logos", BOOL, true, false],
    ["lay_out_at_device_size", BOOL, true, false],
    ["changes", BOOL, true, false],
    ["worktrees", BOOL, true, false],
    ["pull_requests", BOOL, true, false],
    ["history", BOOL, true, false],
    ["history_wip", BOOL, true, false],
    ["file_tree_side", oneOf("left", "right"), "right", false],
    ["workflow_list_side", oneOf("left", "right"), "right", false],
    ["go_to_file_opens", oneOf("right", "left", "up", "down", "tab"), "right", false],
    ["browser", BOOL, true, false],
    ["files", BOOL, true, false],
    ["workflows", BOOL, true, false],
    ["kamal", BOOL, true, false],
    ["terraform", BOOL, true, false],
    ["terminal_notifications", oneOf("off", "background", "always"), "background", false],
    ["ui_font_family", TEXT, "IBM Plex Sans", false],
    ["ui_font_size", range(10, 20, 1), 14, false],
    ["ui_font_weight", range(100, 900, 100), 400, false],
    ["terminal_font_family", TEXT, "Lilex Nerd Font Mono", false],
    ["terminal_font_size", range(8, 36, 1), 16, false],
    ["terminal_font_weight", range(100, 900, 100), 400, false],
    // Missing in a stored record means the device was set up before the quick setup existed.
    ["quick_setup_shown", BOOL, true, false],
  ];

  const PREFERENCES_ERROR = "Unsupported or damaged appearance preferences; original data was preserved.";
  const LIBRARY_ERROR = "Unsupported, damaged, or oversized appearance library; original data was preserved.";

  const isObject = (value) => value !== null && typeof value === "object" && !Array.isArray(value);
  const utf8Length = (text) => new TextEncoder().encode(text).length;
  const hasControl = (text) => /[\u0000-\u001f\u007f-\u009f]/.test(text);
  const copy = (value) => JSON.parse(JSON.stringify(value));

  function validText(value) {
    return typeof value === "string" && value.trim() !== "" && utf8Length(value) <= 128 && !hasControl(value);
  }

  function allowed(rule, value) {
    if (rule.bool) return typeof value === "boolean";
    if (rule.text) return validText(value);
    if (rule.oneOf) return rule.oneOf.includes(value);
    const [min, max, step] = rule.range;
    return Number.isInteger(value) && value >= min && value <= max && value % step === 0;
  }

  const validColor = (value) => Number.isInteger(value) && value >= 0 && value <= 0xffffff;
  const validColorSet = (colors) => isObject(colors) && COLOR_KEYS.every((key) => validColor(colors[key]));
  const validRgb = (value) =>
    Array.isArray(value) && value.length === 3 && value.every((c) => Number.isInteger(c) && c >= 0 && c <= 255);

  // A preferences object with its missing optional keys filled in, or the error.
  function normalizePreferences(preferences) {
    if (!isObject(preferences)) throw new Error(PREFERENCES_ERROR);
    const out = { ...preferences };
    for (const [key, , fallback, required] of PREFERENCES) {
      if (!(key in out) && !required) out[key] = fallback;
    }
    if (out.version !== 1) throw new Error(PREFERENCES_ERROR);
    for (const [key, rule] of PREFERENCES) {
      if (!allowed(rule, out[key])) throw new Error(PREFERENCES_ERROR);
    }
    return out;
  }

  function validateTheme(record) {
    const theme = isObject(record) ? record.theme : null;
    const terminal = isObject(theme) ? theme.terminal : null;
    if (!isObject(theme) || !validText(theme.id) || !theme.id.startsWith("imported:") ||
        !validText(theme.name) || !["light", "dark"].includes(theme.appearance) ||
        !validColorSet(theme.colors) || !isObject(terminal) ||
        !["foreground", "background", "cursor"].every((key) => validRgb(terminal[key])) ||
        !Array.isArray(terminal.ansi) || terminal.ansi.length !== 16 || !terminal.ansi.every(validRgb)) {
      throw new Error("Invalid installed theme.");
    }
    if (typeof record.author !== "string" || utf8Length(record.author) > 256 || hasControl(record.author) ||
        !["native", "zed", "palette"].includes(record.source_format) ||
        typeof record.source !== "string" || utf8Length(record.source) > MAX_FILE_BYTES) {
      throw new Error("Invalid installed theme metadata.");
    }
  }

  // The state with its preferences filled in, or the error.
  function validateState(state) {
    if (!isObject(state) || state.version !== 1 || !Array.isArray(state.themes) ||
        state.themes.length > MAX_THEMES || utf8Length(JSON.stringify(state)) > MAX_BYTES) {
      throw new Error(LIBRARY_ERROR);
    }
    const preferences = normalizePreferences(state.preferences);
    state.themes.forEach(validateTheme);
    const ids = new Set(state.themes.map((record) => record.theme.id));
    if (ids.size !== state.themes.length) throw new Error("Duplicate theme identity.");
    return { ...state, preferences };
  }

  function validateRecord(record) {
    if (!isObject(record) || !Number.isSafeInteger(record.revision) || record.revision < 0) {
      throw new Error("Invalid appearance revision.");
    }
    return { revision: record.revision, state: validateState(record.state) };
  }

  function validateCache(cache) {
    if (!isObject(cache) || cache.version !== 1 || !Number.isSafeInteger(cache.revision) ||
        !validColorSet(cache.light) || !validColorSet(cache.dark)) {
      throw new Error("Invalid appearance cache");
    }
    return { ...cache, preferences: normalizePreferences(cache.preferences) };
  }

  function defaultPreferences() {
    const preferences = { version: 1 };
    for (const [key, , fallback] of PREFERENCES) preferences[key] = fallback;
    return preferences;
  }

  // A fresh library: the quick setup opens once. A device that used the workbench before
  // appearance was stored keeps the dark look it had and skips the quick setup.
  function newLibrary(markedDevice) {
    const preferences = defaultPreferences();
    preferences.quick_setup_shown = Boolean(markedDevice);
    if (markedDevice) preferences.appearance = "dark";
    return { version: 1, preferences, themes: [] };
  }

  function sameTheme(a, b) {
    const key = (record) => JSON.stringify([
      record.author, record.source_format, record.source, record.theme.name, record.theme.appearance,
      COLOR_KEYS.map((k) => record.theme.colors[k]), record.theme.terminal.foreground,
      record.theme.terminal.background, record.theme.terminal.cursor, record.theme.terminal.ansi,
    ]);
    return key(a) === key(b);
  }

  function mergeChange(state, change) {
    if (!isObject(change)) throw new Error("Invalid appearance change.");
    const next = copy(state);
    if (change.reset) {
      const shown = next.preferences.quick_setup_shown;
      next.preferences = defaultPreferences();
      next.preferences.quick_setup_shown = shown;
    }
    if (isObject(change.preferences)) {
      for (const [key] of PREFERENCES) {
        const value = change.preferences[key];
        if (value !== undefined && value !== null) next.preferences[key] = value;
      }
    }
    if (change.upsert_themes !== undefined) {
      if (!Array.isArray(change.upsert_themes)) throw new Error("Invalid theme import.");
      for (const record of change.upsert_themes) {
        validateTheme(record);
        const installed = next.themes.find((old) => old.theme.id === record.theme.id);
        if (!installed) {
          next.themes.push(copy(record));
        } else if (!sameTheme(installed, record)) {
          throw new Error("An installed theme with this identity has different contents.");
        }
      }
    }
    if (change.remove_themes !== undefined) {
      if (!Array.isArray(change.remove_themes)) throw new Error("Invalid theme removal.");
      for (const id of change.remove_themes) {
        if (!validText(id) || id.startsWith("builtin:")) throw new Error("Built-in themes cannot be removed.");
        next.themes = next.themes.filter((record) => record.theme.id !== id);
        if (next.preferences.light_theme === id) next.preferences.light_theme = "builtin:light";
        if (next.preferences.dark_theme === id) next.preferences.dark_theme = "builtin:dark";
      }
    }
    return validateState(next);
  }

  function unpack(packed) {
    const words = packed.split(" ");
    const colors = {};
    COLOR_KEYS.forEach((key, i) => { colors[key] = parseInt(words[i + 1], 16); });
    return { appearance: words[0], colors };
  }

  // The colours one appearance of a library paints with.
  function resolveTheme(state, appearance) {
    const id = state.preferences[appearance === "dark" ? "dark_theme" : "light_theme"];
    const installed = state.themes.find((r) => r.theme.id === id && r.theme.appearance === appearance);
    if (installed) return { ...installed.theme.colors };
    const stock = STOCK_THEMES.find(([stockId]) => stockId === id);
    if (stock) {
      const unpacked = unpack(stock[1]);
      if (unpacked.appearance === appearance) return unpacked.colors;
    }
    return { ...BUILTINS[appearance] };
  }

  function buildCache(record) {
    return {
      version: 1,
      revision: record.revision,
      preferences: copy(record.state.preferences),
      light: resolveTheme(record.state, "light"),
      dark: resolveTheme(record.state, "dark"),
    };
  }

  const channels = (c) => [(c >> 16) & 255, (c >> 8) & 255, c & 255];
  function luminance(color) {
    const [r, g, b] = channels(color).map((c) => {
      const n = c / 255;
      return n <= 0.04045 ? n / 12.92 : ((n + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }
  function contrast(a, b) {
    const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  }
  const primaryText = (accent) => (luminance(accent) > 0.179 ? "#000000" : "#ffffff");
  const hex = (color) => `#${color.toString(16).padStart(6, "0")}`;

  function interfaceColors(theme, appearance, style) {
    if (style === "themed") return { ...theme };
    const palette = BUILTINS[appearance];
    const out = { ...palette };
    for (const key of SURFACE_KEYS) {
      const [r, g, b] = channels(palette[key]);
      const n = Math.floor((r + g + b) / 3);
      out[key] = (n << 16) | (n << 8) | n;
      if (style !== "blended") continue;
      const reference = key === "selected_row" ? palette.selected_row_text : palette.text;
      const guarded = !["border", "divider", "overlay"].includes(key);
      for (const d of guarded ? [4, 8, 16, 32] : [4]) {
        const mixed = channels(theme[key]).map((c) => Math.floor(((d - 1) * n + c) / d));
        const color = (mixed[0] << 16) | (mixed[1] << 8) | mixed[2];
        if (!guarded || contrast(reference, color) >= 4.5) {
          out[key] = color;
          break;
        }
      }
    }
    return out;
  }

  // What to paint from a cache on a platform: the interface appearance and its colours.
  function paintFromCache(cache, platform) {
    const platformAppearance = platform.dark ? "dark" : "light";
    const preferences = cache.preferences;
    const themeAppearance = preferences.appearance === "system" ? platformAppearance : preferences.appearance;
    const interfaceAppearance = preferences.interface_style === "system" ? platformAppearance : themeAppearance;
    const colors = platform.forced
      ? { ...BUILTINS[`${interfaceAppearance}_high_contrast`] }
      : interfaceColors(cache[themeAppearance], interfaceAppearance, preferences.interface_style);
    return { appearance: interfaceAppearance, colors };
  }

  // The root element's inline properties for one painting.
  function paintProperties(appearance, colors) {
    const properties = {};
    for (const key of COLOR_KEYS) properties[`--theme-${key.replaceAll("_", "-")}`] = hex(colors[key]);
    properties["--theme-primary-text"] = primaryText(colors.accent);
    properties["color-scheme"] = appearance;
    return properties;
  }

  function exportName(name) {
    let safe = String(name).replace(/[^A-Za-z0-9._-]/g, "_").slice(0, 100);
    if (safe === "") safe = "theme";
    return safe.endsWith(".json") ? safe : `${safe}.json`;
  }

  const logic = {
    COLOR_KEYS, SURFACE_KEYS, BUILTINS, STOCK_THEMES, PREFERENCES, validText, normalizePreferences,
    validateTheme, validateState, validateRecord, validateCache, newLibrary, mergeChange,
    resolveTheme, buildCache, luminance, contrast, primaryText, interfaceColors, paintFromCache,
    paintProperties, exportName,
  };
  if (typeof window === "undefined") {
    // Outside a browser (the page logic's own tests) there is nothing to paint.
    if (typeof module === "object" && module.exports) module.exports = logic;
    return;
  }

  // ---- The page's working state ----
  const media = {
    dark: window.matchMedia("(prefers-color-scheme: dark)"),
    forced: window.matchMedia("(forced-colors: active)"),
    transparency: window.matchMedia("(prefers-reduced-transparency: reduce)"),
    motion: window.matchMedia("(prefers-reduced-motion: reduce)"),
  };
  let markedDevice = false;
  try {
    markedDevice = Boolean(window.localStorage.getItem(DEVICE_KEY));
  } catch {
    markedDevice = false;
  }
  let adopted = { revision: 0, state: newLibrary(markedDevice) };
  let memoryOnly = false;
  let changed = false;
  let preview = false;
  let notice = "";
  let cacheSaved = true;
  let cache = buildCache(adopted);
  let connection = null;

  function paint(appearance, colors) {
    const element = document.documentElement;
    for (const [name, value] of Object.entries(paintProperties(appearance, colors))) {
      element.style.setProperty(name, value);
    }
    element.dataset.appearance = appearance;
  }
  const platformNow = () => ({ dark: media.dark.matches, forced: media.forced.matches });
  function paintCache() {
    const plan = paintFromCache(cache, platformNow());
    paint(plan.appearance, plan.colors);
  }

  function adopt(record, stored) {
    if (record.revision !== adopted.revision || JSON.stringify(record.state) !== JSON.stringify(adopted.state)) {
      changed = true;
    }
    adopted = copy(record);
    cache = buildCache(adopted);
    if (stored) {
      const text = JSON.stringify(cache);
      try {
        if (window.localStorage.getItem(CACHE_KEY) !== text) window.localStorage.setItem(CACHE_KEY, text);
        cacheSaved = true;
      } catch {
        cacheSaved = false;
      }
    }
    if (!preview) paintCache();
  }

  function goMemoryOnly(error) {
    memoryOnly = true;
    const message = error && error.message ? error.message : "";
    notice = "Appearance could not be saved on this browser. Changes last for this page only." +
      (message ? ` ${message}` : "");
  }

  // ---- Storage ----
  function openDatabase() {
    if (connection) return connection;
    connection = new Promise((resolve, reject) => {
      let settled = false;
      const timer = setTimeout(() => {
        settled = true;
        reject(new Error("Browser storage did not respond."));
      }, OPEN_LIMIT_MS);
      let request;
      try {
        request = window.indexedDB.open(DATABASE, 1);
      } catch (error) {
        clearTimeout(timer);
        reject(error);
        return;
      }
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
      };
      request.onblocked = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(new Error("Close an older tab to update appearance storage."));
      };
      request.onerror = () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(request.error || new Error("Browser storage failed."));
      };
      request.onsuccess = () => {
        const db = request.result;
        if (settled) {
          db.close();
          return;
        }
        settled = true;
        clearTimeout(timer);
        db.onversionchange = () => {
          db.close();
          connection = null;
        };
        resolve(db);
      };
    });
    connection.catch(() => { connection = null; });
    return connection;
  }

  // One read-write transaction; `work(store, done)` reads and writes, and its thrown errors
  // abort the transaction so nothing it wrote stays.
  async function transact(work, errorText, abortText) {
    const db = await openDatabase();
    return new Promise((resolve, reject) => {
      const transaction = db.transaction(STORE, "readwrite");
      const store = transaction.objectStore(STORE);
      let result;
      let failure = null;
      transaction.oncomplete = () => resolve(result);
      transaction.onerror = () => reject(failure || transaction.error || new Error(errorText));
      transaction.onabort = () => reject(failure || transaction.error || new Error(abortText));
      const read = store.get("current");
      read.onsuccess = () => {
        try {
          result = work(store, read.result);
        } catch (error) {
          failure = error;
          transaction.abort();
        }
      };
    });
  }

  class ChangeError extends Error {}

  function storeChange(change) {
    return transact((store, current) => {
      const previous = current === undefined
        ? { revision: 0, state: newLibrary(markedDevice) }
        : validateRecord(current);
      if (change === undefined) {
        if (current === undefined) store.put(previous, "current");
        return previous;
      }
      let state;
      try {
        state = mergeChange(previous.state, change);
      } catch (error) {
        throw new ChangeError(error.message);
      }
      const next = { revision: previous.revision + 1, state };
      store.put(next, "current");
      return next;
    }, "Browser storage failed.", "Browser storage was interrupted.");
  }

  const channel = typeof BroadcastChannel === "function" ? new BroadcastChannel(CHANNEL) : null;
  const post = (revision) => {
    if (channel) channel.postMessage(revision);
  };

  // ---- The interface ----
  async function load() {
    if (!memoryOnly) {
      try {
        adopt(await storeChange(undefined), true);
      } catch (error) {
        goMemoryOnly(error);
      }
    }
    return JSON.stringify(adopted.state);
  }

  async function commit(text) {
    const change = JSON.parse(text);
    const merged = mergeChange(adopted.state, change);
    let stored = null;
    if (!memoryOnly) {
      try {
        stored = await storeChange(change);
      } catch (error) {
        if (error instanceof ChangeError) throw new Error(error.message);
        goMemoryOnly(error);
      }
    }
    if (stored) {
      adopt(stored, true);
      post(stored.revision);
    } else {
      adopt({ revision: adopted.revision + 1, state: merged }, false);
    }
    return JSON.stringify(adopted.state);
  }

  async function reset() {
    if (memoryOnly) connection = null;
    let stored = null;
    let recovered = false;
    try {
      stored = await transact((store, current) => {
        let previous = null;
        try {
          previous = current === undefined ? null : validateRecord(current);
        } catch {
          previous = null;
        }
        if (!previous && current !== undefined) {
          const random = new Uint32Array(2);
          crypto.getRandomValues(random);
          store.put(current, `recovery:${Date.now()}:${random[0]}-${random[1]}`);
          recovered = true;
        }
        const state = newLibrary(false);
        if (previous) {
          state.themes = previous.state.themes;
          state.preferences.quick_setup_shown = previous.state.preferences.quick_setup_shown;
        } else {
          state.preferences.quick_setup_shown = current !== undefined;
        }
        const next = { revision: (previous ? previous.revision : 0) + 1, state };
        store.put(next, "current");
        return next;
      }, "Appearance recovery failed.", "Appearance recovery was interrupted.");
    } catch (error) {
      goMemoryOnly(error);
    }
    preview = false;
    if (stored) {
      memoryOnly = false;
      notice = recovered ? "Appearance reset. The unreadable library was preserved in a local recovery backup." : "";
      adopt(stored, true);
      post(stored.revision);
    } else {
      adopt({ revision: adopted.revision + 1, state: mergeChange(adopted.state, { reset: true }) }, false);
    }
    return JSON.stringify(adopted.state);
  }

  function importFile() {
    return new Promise((resolve, reject) => {
      const input = document.createElement("input");
      input.type = "file";
      input.accept = ".json,.jsonc,application/json";
      input.hidden = true;
      const done = () => input.remove();
      input.addEventListener("cancel", () => { done(); resolve(null); });
      input.addEventListener("change", () => {
        const file = input.files && input.files[0];
        done();
        if (!file) return resolve(null);
        if (file.size > MAX_FILE_BYTES) return reject(new Error("Theme files must be at most 512 KiB."));
        file.text().then(resolve, reject);
      });
      document.body.append(input);
      input.click();
    });
  }

  function exportFile(name, text) {
    if (typeof text !== "string" || utf8Length(text) > MAX_FILE_BYTES) throw new Error("Theme export is too large.");
    const address = URL.createObjectURL(new Blob([text], { type: "application/json" }));
    const link = document.createElement("a");
    link.href = address;
    link.download = exportName(name);
    link.hidden = true;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(address), 1000);
  }

  function publish(text, previewing) {
    const value = JSON.parse(text);
    if (!isObject(value) || !["light", "dark"].includes(value.appearance) || !validColorSet(value.colors)) {
      throw new Error("Invalid appearance colors.");
    }
    preview = Boolean(previewing);
    paint(value.appearance, value.colors);
  }

  function platform() {
    return JSON.stringify({
      appearance: media.dark.matches ? "dark" : "light",
      forced_colors: media.forced.matches,
      reduced_transparency: media.transparency.matches,
      reduced_motion: media.motion.matches,
    });
  }

  function status() {
    return JSON.stringify({
      persistent: !memoryOnly,
      cache_saved: cacheSaved,
      notice: notice || (cacheSaved ? "" : "Appearance was saved, but the startup color cache is unavailable in this browser."),
      revision: adopted.revision,
    });
  }

  function takeChanged() {
    const was = changed;
    changed = false;
    return was;
  }

  // ---- Start ----
  if (channel) {
    channel.onmessage = () => {
      changed = true;
      load();
    };
  }
  try {
    const text = window.localStorage.getItem(CACHE_KEY);
    if (text !== null && text.length < MAX_CACHE_LENGTH) cache = validateCache(JSON.parse(text));
  } catch {
    // An unreadable cache is ignored: the initial library paints until the library loads.
  }
  paintCache();
  for (const query of Object.values(media)) {
    const onChange = () => {
      changed = true;
      if (!preview) paintCache();
    };
    if (query.addEventListener) query.addEventListener("change", onChange);
    else if (query.addListener) query.addListener(onChange);
  }
  const reload = () => {
    changed = true;
    load();
  };
  window.addEventListener("storage", (event) => {
    if (event.key === CACHE_KEY || event.key === null) reload();
  });
  window.addEventListener("pageshow", reload);
  window.addEventListener("focus", reload);

  window.calloverdineAppearance = {
    load, commit, reset, publish, importFile, exportFile, platform, status, takeChanged, ready: null,
  };
  window.calloverdineAppearance.ready = load();
})();
