/*
 * Defines the texts that load_assets copies into the asset table. The page, its script and its
 * stylesheet depend on each other through element ids, class names and request paths, so a rename
 * in one must be made in the others and in load_assets. This include is needed for linking: a
 * const at namespace scope is local to its file unless an extern declaration comes first.
 */
#include "apps/server/gateway/web_server/compiled_pages.h"

namespace gateway::web_server::pages {

// The form, the signed-in section and the no-account note all start hidden, and the account script
// reveals one of them. The appearance script is not deferred, so that it runs before the body is
// shown; the account script is, so that the elements exist when it looks them up.
const std::string_view kAccountPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<link rel="icon" href="data:,">
<title>Calloverdine · Sign in</title>
<script src="/appearance.js"></script>
<link rel="stylesheet" href="/appearance.css">
<link rel="stylesheet" href="/account.css">
<script src="/account.js" defer></script>
</head>
<body>
<main>
<div class="brand"><span class="mark">›_</span> Calloverdine</div>
<form id="sign-in" hidden>
<h1>Sign in</h1>
<label>User name <input name="username" autocomplete="username" required></label>
<label>Password <input name="password" type="password" autocomplete="current-password" required></label>
<p class="error" id="sign-in-error" role="alert"></p>
<button class="button" type="submit">Sign in</button>
</form>
<section id="signed-in" hidden>
<h1>Signed in</h1>
<p class="muted">as <strong id="username"></strong></p>
<p><a class="button" href="/">Open the workbench</a> <button class="button" id="sign-out" type="button">Sign out</button></p>
</section>
<p class="muted" id="no-account" hidden>This gateway has no account; nothing to sign in to.</p>
</main>
</body>
</html>
)";

// The answer of /api/account picks the view: `enabled` false shows the note, a null `username` the
// form, and a name the signed-in section. The null test is strict, so the server must write the
// key even when nobody is signed in. A refused sign-in shows the answer's text, or a fixed message
// when the body is empty.
const std::string_view kAccountScript = R"(// Password sign-in and sign-out for the account page.
"use strict";
(function () {
  const $ = (id) => document.getElementById(id);
  function show(id) {
    for (const other of ["sign-in", "signed-in", "no-account"]) $(other).hidden = other !== id;
  }
  async function refresh() {
    const answer = await fetch("/api/account", { credentials: "same-origin" });
    const account = await answer.json();
    if (!account.enabled) return show("no-account");
    if (account.username === null) return show("sign-in");
    $("username").textContent = account.username;
    show("signed-in");
  }
  $("sign-in").addEventListener("submit", async (event) => {
    event.preventDefault();
    const form = new FormData(event.target);
    const answer = await fetch("/api/login", {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username: form.get("username"), password: form.get("password") }),
    });
    if (answer.ok) {
      window.location.assign("/");
      return;
    }
    $("sign-in-error").textContent = (await answer.text()) || "Sign-in failed.";
  });
  $("sign-out").addEventListener("click", async () => {
    await fetch("/api/logout", { method: "POST", credentials: "same-origin" });
    await refresh();
  });
  refresh();
})();
)";

// The form, section and note must get no `display` rule here, since it would override their
// `hidden` attribute. The minimum height of `.error` keeps the button from moving when a message
// appears.
const std::string_view kAccountStyle = R"(main {
  max-width: 28rem;
  margin: 10vh auto;
  padding: 0 1rem;
  font-family: system-ui, sans-serif;
}
.brand { font-weight: 600; margin-bottom: 2rem; }
.mark { font-family: ui-monospace, monospace; }
label { display: block; margin: 0.75rem 0; }
input { display: block; width: 100%; padding: 0.4rem; box-sizing: border-box; }
.button { display: inline-block; padding: 0.4rem 1rem; }
.muted { opacity: 0.75; }
.error { color: #c0392b; min-height: 1.2em; }
)";

// Anything but "light" or "dark", including no stored value, leaves the stylesheet's scheme in
// force. A stored choice wins because an inline style on the root element overrides the `:root`
// rule.
const std::string_view kAppearanceScript =
    R"(// The stored colour scheme, applied before the page paints.
"use strict";
(function () {
  try {
    const scheme = window.localStorage.getItem("calloverdine.colorScheme");
    if (scheme === "light" || scheme === "dark") {
      document.documentElement.style.colorScheme = scheme;
    }
  } catch (_) {
    // Storage may be unavailable; the browser's own scheme applies.
  }
})();
)";

// Canvas and CanvasText are system colours that follow the active scheme, so no separate dark
// rules are needed.
const std::string_view kAppearanceStyle = R"(:root {
  color-scheme: light dark;
}
body {
  margin: 0;
  background: Canvas;
  color: CanvasText;
}
)";

} // namespace gateway::web_server::pages
