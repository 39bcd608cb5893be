// Password sign-in and sign-out for the account page.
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
