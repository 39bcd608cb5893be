// The sign-in and account page: one document, two views. The sign-in view is shown at exactly
// /login; every other path shows the account's remote hosts. No framework; every text the
// gateway sends is set as plain text, never as markup.

const NATIVE_PORT = 9999;

// The machine a browser reaches this page on: the test account hint is shown only there, so a
// public gateway never advertises its default password.
export function isLoopbackHost(hostname) {
  const host = String(hostname).toLowerCase();
  return host === "localhost" || host === "[::1]" || host === "::1" || /^127(\.\d{1,3}){3}$/.test(host);
}

// The first saved host whose daemon address is on one of the machine's addresses.
export function savedHostFor(machine, remoteHosts) {
  const addresses = machine.addresses || [];
  return remoteHosts.find((host) =>
    addresses.some((address) =>
      host.server.startsWith(`${address}:`) || host.server.startsWith(`[${address}]:`))) || null;
}

// An IPv4 address when the machine has one, else its first address; null without any.
export function chosenAddress(machine) {
  const addresses = machine.addresses || [];
  return addresses.find((address) => !address.includes(":")) ?? addresses[0] ?? null;
}

export function daemonAddress(address) {
  return address.includes(":") ? `[${address}]:${NATIVE_PORT}` : `${address}:${NATIVE_PORT}`;
}

// Where "Open terminals →" goes: back to the terminal page as it was when it opened this page
// (its address's parameters), the host it showed among them while the account still has it;
// else to the terminal page's first host.
export function terminalsAddress(search, remoteHosts) {
  const params = new URLSearchParams(search);
  if (!remoteHosts.some((host) => host.id === params.get("host"))) params.delete("host");
  const query = params.toString();
  return query ? `/?${query}` : "/";
}

// The editor's fields as the route takes them: blank credentials are left out so the saved
// ones stay.
export function remoteHostBody(fields) {
  const body = {};
  for (const key of ["id", "label", "server", "server_name", "certificate_pem", "auth_token"]) {
    body[key] = String(fields[key] ?? "");
  }
  for (const key of ["certificate_pem", "auth_token"]) {
    if (body[key].trim() === "") delete body[key];
  }
  return body;
}

async function api(path, method = "GET", body) {
  const init = { method };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  const answer = await fetch(path, init);
  if (answer.status < 200 || answer.status > 299) {
    throw new Error((await answer.text()) || "Please sign in again.");
  }
  if (answer.status === 204) return null;
  return answer.json();
}

function start() {
  const $ = (id) => document.getElementById(id);
  let remoteHosts = [];
  let machines = [];

  function card(name, detail, badge, actions) {
    const item = document.createElement("div");
    item.className = "card";
    const text = document.createElement("div");
    const nameLine = document.createElement("div");
    nameLine.className = "name";
    nameLine.textContent = name;
    const detailLine = document.createElement("div");
    detailLine.className = "detail";
    detailLine.textContent = detail;
    text.append(nameLine, detailLine);
    item.append(text);
    if (badge) item.append(badge);
    item.append(actions);
    return item;
  }

  function button(label, onClick, className) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    if (className) b.className = className;
    b.addEventListener("click", onClick);
    return b;
  }

  async function showLogin() {
    $("login").hidden = false;
    let account = {};
    try {
      account = (await api("/api/account")) || {};
    } catch {
      account = {};
    }
    if (account.username) {
      window.location.replace("/");
      return;
    }
    const providers = Array.isArray(account.providers) ? account.providers : [];
    if (providers.length > 0) {
      for (const link of $("providers").querySelectorAll("[data-provider]")) {
        link.hidden = !providers.includes(link.dataset.provider);
      }
      $("providers").hidden = false;
      return;
    }
    $("login-form").hidden = false;
    $("login-hint").hidden = !isLoopbackHost(window.location.hostname);
    $("login-form").elements.username.focus();
  }

  $("login-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const submit = event.submitter || event.target.querySelector("button[type=submit]");
    submit.disabled = true;
    $("login-error").textContent = "";
    const form = event.target.elements;
    try {
      await api("/api/login", "POST", { username: form.username.value, password: form.password.value });
      window.location.replace("/");
    } catch (error) {
      $("login-error").textContent = error.message;
      submit.disabled = false;
    }
  });

  async function refresh() {
    const account = await api("/api/account");
    if (account.enabled === false) {
      window.location.replace("/");
      return;
    }
    if (!account.username) {
      window.location.replace("/login");
      return;
    }
    remoteHosts = Array.isArray(account.remoteHosts) ? account.remoteHosts : [];
    $("username").textContent = account.username;
    $("open-terminals").href = terminalsAddress(window.location.search, remoteHosts);
    renderRemoteHosts();
  }

  function renderRemoteHosts() {
    const list = $("remote-hosts");
    list.replaceChildren();
    for (const host of remoteHosts) {
      const actions = document.createElement("div");
      actions.className = "actions";
      actions.append(
        button("Edit", () => edit(host)),
        button("Remove", async () => {
          try {
            await api(`/api/remote-hosts/${encodeURIComponent(host.id)}`, "DELETE");
            await refresh();
          } catch (error) {
            $("account-error").textContent = error.message;
          }
        }, "danger"));
      list.append(card(host.label, host.server, null, actions));
    }
    if (remoteHosts.length === 0) {
      const empty = document.createElement("p");
      empty.className = "muted";
      empty.textContent = "Add a machine to start creating terminal sessions.";
      list.append(empty);
    }
    renderMachines();
  }

  function renderMachines() {
    const list = $("machines");
    list.replaceChildren();
    for (const machine of machines) {
      const address = chosenAddress(machine);
      if (address === null) continue;
      const saved = savedHostFor(machine, remoteHosts);
      const action = saved
        ? button("Saved · Edit", () => edit(saved))
        : button("Set up", () => edit(null, { label: machine.name, server: daemonAddress(address) }));
      const badge = document.createElement("span");
      badge.className = machine.online ? "badge" : "badge offline";
      badge.textContent = machine.online ? "Online" : "Offline";
      list.append(card(machine.name, `${machine.os} · ${machine.dns_name || address}`, badge, action));
    }
  }

  $("discover").addEventListener("click", async () => {
    $("discover").disabled = true;
    $("discovery-status").textContent = "Looking for machines…";
    try {
      const found = await api("/api/discovery");
      machines = Array.isArray(found) ? found : [];
      $("discovery-status").textContent =
        `${machines.length} machines found. Saved machines are already available in your terminals.`;
      renderMachines();
    } catch (error) {
      $("discovery-status").textContent = error.message;
    } finally {
      $("discover").disabled = false;
    }
  });

  function edit(host, fresh = {}) {
    const form = $("remote-host-form");
    form.reset();
    const existing = Boolean(host && host.id);
    const fields = form.elements;
    fields.id.value = existing ? host.id : `host-${crypto.randomUUID().slice(0, 8)}`;
    fields.label.value = (host ? host.label : fresh.label) || "";
    fields.server.value = (host ? host.server : fresh.server) || "";
    fields.server_name.value = (host && host.server_name) || "localhost";
    fields.certificate_pem.required = !existing;
    fields.auth_token.required = !existing;
    $("editor-title").textContent = existing ? "Edit remote host" : "Add remote host";
    $("credentials-hint").textContent = existing
      ? "Leave certificate and token empty to keep the saved credentials."
      : "Use the certificate and access token from the machine’s Calloverdine daemon.";
    $("save-error").textContent = "";
    $("editor").showModal();
  }

  $("remote-host-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const fields = event.target.elements;
    const body = remoteHostBody(Object.fromEntries(
      ["id", "label", "server", "server_name", "certificate_pem", "auth_token"].map((key) => [key, fields[key].value])));
    const submit = event.submitter || event.target.querySelector("button[type=submit]");
    submit.disabled = true;
    try {
      await api("/api/remote-hosts", "PUT", body);
      $("editor").close();
      await refresh();
    } catch (error) {
      $("save-error").textContent = error.message;
    } finally {
      submit.disabled = false;
    }
  });

  $("cancel").addEventListener("click", () => $("editor").close());
  $("add").addEventListener("click", () => edit(null));
  $("logout").addEventListener("click", async () => {
    try {
      await api("/api/logout", "POST");
      window.location.replace("/login");
    } catch (error) {
      $("account-error").textContent = error.message;
    }
  });

  if (window.location.pathname === "/login") {
    showLogin();
  } else {
    $("account").hidden = false;
    refresh().catch((error) => {
      $("account-error").textContent = error.message;
    });
  }
}

if (typeof document !== "undefined") start();
