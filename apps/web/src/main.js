// The terminal page: lists the host's terminals, opens one, draws its screen from the replica
// frames and sends keys, pastes and resizes. Tests drive it through the element ids of
// index.html and through `window.calloverdine` (see apps/web/README.md).

import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { sessionEnd } from "./closing.js";
import { browserInflate } from "./frames.js";
import { keyInput, pasteInput } from "./keys.js";
import { TerminalSession, terminalSize } from "./protocol.js";
import { planDraw } from "./screen_plan.js";
import { openTransport } from "./transport.js";

const $ = (id) => document.getElementById(id);

const page = {
  session: null,
  transport: null,
  term: null,
  fit: null,
  token: null,
  // Whether the token is the one a person typed (else the gateway handed it, or there is none).
  ownToken: false,
  // Why the last session ended (sessionEnd's `why`), or null while it has not.
  ended: null,
  // The size last asked of the host for the opened terminal, to ask once per change.
  askedSize: "",
  // What the renderer was last handed (planDraw's layout), to draw the next update from it.
  drawn: null,
  // Updates drawn by replaying the whole text, and from the screen's top row.
  draws: { whole: 0, screen: 0 },
  // When the last bytes from the host arrived (performance.now()), the newest last.
  arrivals: [],
  // The hosts the gateway offers ({ id, label }), and the id of the one shown; none on the
  // gateway of a host that serves its own terminals.
  hosts: [],
  host: null,
};

// Rows of scrollback the renderer keeps.
const kScrollback = 20000;

function showStatus(state, text) {
  $("status").dataset.state = state;
  $("status").textContent = text;
}

function showError(message) {
  const box = $("page-error");
  box.hidden = !message;
  box.textContent = message ?? "";
}

// What the gateway hands this page: its hosts and, for a page of this machine or a signed-in
// account, the credential of a terminal session.
async function startup() {
  const answer = await fetch("/api/hosts", { credentials: "same-origin" });
  if (answer.status === 401) {
    location.assign("/login");
    return null;
  }
  if (!answer.ok) throw new Error(`the gateway answered ${answer.status}`);
  return answer.json();
}

// The host the page's address names (?host=), else the first the gateway offers; for an id the
// gateway does not offer, the first and what to say of it.
function chooseHost(hosts) {
  if (hosts.length === 0) return { id: null, notice: null };
  const asked = new URLSearchParams(location.search).get("host");
  const found = hosts.find((host) => host.id === asked);
  if (found || asked === null) return { id: (found ?? hosts[0]).id, notice: null };
  const shown = hosts[0].label || hosts[0].id;
  return { id: hosts[0].id, notice: `This gateway offers no host “${asked}”; showing ${shown}.` };
}

// Names the host shown among those offered; hidden when the gateway offers none to choose.
function showHosts() {
  const select = $("host-select");
  select.replaceChildren(
    ...page.hosts.map((host) => {
      const option = document.createElement("option");
      option.value = host.id;
      option.textContent = host.label || host.id;
      return option;
    }),
  );
  select.value = page.host ?? "";
  $("host-choice").hidden = page.hosts.length === 0;
  // The account page opens the terminals of the host shown here again, as this address asks.
  const params = new URLSearchParams(location.search);
  if (page.host !== null) params.set("host", page.host);
  const query = params.toString();
  $("account-link").href = query ? `/account?${query}` : "/account";
}

// The terminal route of the host shown: the gateway's default host when it offers none by name.
function terminalPath() {
  return page.host === null ? "/terminal" : `/hosts/${encodeURIComponent(page.host)}/terminal`;
}

// Nothing of the host left behind: its terminals, the opened one's screen.
function forgetTerminals() {
  $("terminal-list").replaceChildren();
  $("no-terminals").hidden = true;
  $("new-terminal").disabled = true;
  const screen = $("terminal-screen");
  screen.hidden = true;
  screen.dataset.terminalId = "";
  screen.dataset.revision = "0";
  $("screen-text").textContent = "";
  $("screen-hint").hidden = false;
  page.term?.reset();
  page.drawn = null;
  page.askedSize = "";
}

// Shows another host: the session of the one shown ends, and one with the chosen host begins
// with the same credential. The page's address names it, so a reload shows it again.
function switchHost(id) {
  if (id === page.host || !page.hosts.some((host) => host.id === id)) return;
  page.host = id;
  showHosts();
  const address = new URL(location.href);
  address.searchParams.set("host", id);
  history.replaceState(null, "", address);
  const left = page.transport;
  page.session = null;
  page.transport = null;
  forgetTerminals();
  showError(null);
  if (page.token) connect();
  left?.close();
}

function askForToken(reason) {
  showStatus("token", reason);
  $("token-form").hidden = false;
  $("token-input").focus();
  // A token typed again replaces the one refused.
  $("token-input").select();
}

// A credential the gateway handed over is asked for again (a sign-in that ended goes to the
// sign-in page); a person's token is tried again as it is.
function reconnect() {
  if (page.ownToken) connect();
  else start();
}

function connect() {
  $("reconnect").hidden = true;
  $("token-form").hidden = true;
  page.ended = null;
  showError(null);
  showStatus("connecting", "Connecting…");
  let welcomed = false;
  let broken = false;
  let transport = null;
  const session = new TerminalSession({
    send: (bytes) => transport.send(bytes),
    inflate: browserInflate,
  });
  page.session = session;
  page.askedSize = "";
  // A session the page has let go of (another host chosen, a reconnect) may still finish frames
  // it had received: none of it reaches the page.
  const current = (handler) => (...args) => {
    if (page.session === session) handler(...args);
  };
  session.on("state", current((state) => {
    if (state === "ready") {
      welcomed = true;
      $("token-form").hidden = true;
      showStatus("ready", "Connected");
      $("new-terminal").disabled = false;
    } else if (state === "broken") {
      // Nothing after a broken frame can be followed: the screen keeps what it showed.
      broken = true;
      transport.close();
      showStatus("broken", "The host's stream could not be read.");
      $("new-terminal").disabled = true;
      $("reconnect").hidden = false;
    }
  }));
  session.on("terminals", current(showTerminals));
  session.on("created", current((info) => openTerminal(info.id)));
  session.on("screen", current(drawScreen));
  session.on("error", current(showError));
  transport = openTransport({
    path: terminalPath(),
    onBytes: (bytes) => {
      if (page.session !== session) return;
      page.arrivals.push(performance.now());
      if (page.arrivals.length > 64) page.arrivals.shift();
      session.receive(bytes);
    },
    onClose: (reason, opened) => {
      if (page.session !== session || broken) return;
      $("new-terminal").disabled = true;
      // Frames that came before the end are read first: the Welcome, or the word on a refusal.
      session.ended(reason).then(() => {
        if (page.session !== session || broken) return;
        const end = sessionEnd({
          opened, welcomed, refusal: session.refusal, ending: session.ending, reason,
          ownToken: page.ownToken,
        });
        page.ended = end.why;
        // The host's word is shown beside the status only when it tells more.
        if (session.lastError === end.status) showError(null);
        if (end.askToken) {
          askForToken(end.status);
          return;
        }
        showStatus("closed", end.status);
        $("reconnect").hidden = !end.reconnect;
      });
    },
  });
  page.transport = transport;
  session.start(page.token);
}

function showTerminals(terminals) {
  const list = $("terminal-list");
  list.replaceChildren(
    ...terminals.map((info) => {
      const item = document.createElement("li");
      const button = document.createElement("button");
      button.type = "button";
      button.dataset.terminalId = String(info.id);
      button.dataset.exited = String(Boolean(info.exited));
      const label = info.title ? `${info.name} — ${info.title}` : info.name || `Terminal ${info.id}`;
      button.textContent = info.exited ? `${label} (exited)` : label;
      button.setAttribute("aria-current", String(info.id === page.session.opened));
      button.addEventListener("click", () => openTerminal(info.id));
      item.append(button);
      return item;
    }),
  );
  $("no-terminals").hidden = terminals.length > 0;
  const screen = $("terminal-screen");
  if (page.session.opened === null && !screen.hidden) {
    screen.hidden = true;
    $("screen-hint").hidden = false;
    screen.dataset.terminalId = "";
  }
}

function ensureTerminal() {
  if (page.term) return page.term;
  const term = new Terminal({ scrollback: kScrollback, cursorBlink: true, fontFamily: "monospace" });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open($("terminal-screen"));
  // Keys go to the host, which encodes them for the terminal's modes; the renderer only draws.
  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== "keydown") return false;
    const input = keyInput(event);
    if (!input) return true;
    event.preventDefault();
    page.session?.input(input);
    return false;
  });
  $("terminal-screen").addEventListener(
    "paste",
    (event) => {
      const input = pasteInput(event.clipboardData?.getData("text/plain"));
      event.preventDefault();
      event.stopPropagation();
      if (input) page.session?.input(input);
    },
    true,
  );
  // The host learns which terminal has this window's focus: it publishes that terminal's screen
  // more often, and programs that asked for focus reports get them.
  term.textarea?.addEventListener("focus", () => page.session?.input({ Focus: true }));
  term.textarea?.addEventListener("blur", () => page.session?.input({ Focus: false }));
  new ResizeObserver(() => askSize()).observe($("terminal-screen"));
  page.term = term;
  page.fit = fit;
  return term;
}

function openTerminal(id) {
  const screen = $("terminal-screen");
  $("screen-hint").hidden = true;
  screen.hidden = false;
  screen.dataset.terminalId = String(id);
  screen.dataset.revision = "0";
  const term = ensureTerminal();
  const focused = document.activeElement === term.textarea;
  // The terminal let go of loses this window's focus; the one opened gets it below.
  if (focused && page.session.opened !== id) page.session.input({ Focus: false });
  term.reset();
  page.drawn = null;
  page.askedSize = "";
  page.session.open(id);
  if (focused) page.session.input({ Focus: true });
  for (const button of $("terminal-list").querySelectorAll("button")) {
    button.setAttribute("aria-current", String(button.dataset.terminalId === String(id)));
  }
  askSize();
  page.term.focus();
}

// Asks the host to give the opened terminal the size that fills the screen pane.
function askSize() {
  if (!page.fit || page.session?.opened == null) return;
  const proposed = page.fit.proposeDimensions();
  if (!proposed || !Number.isFinite(proposed.cols) || !Number.isFinite(proposed.rows)) return;
  const element = $("terminal-screen");
  const size = terminalSize(
    proposed.cols,
    proposed.rows,
    element.clientWidth / proposed.cols,
    element.clientHeight / proposed.rows,
  );
  const key = `${page.session.opened}:${size.cols}x${size.rows}`;
  if (key === page.askedSize) return;
  page.askedSize = key;
  page.session.resize(size);
}

// Draws a terminal's new copy: a change below the screen's top row redraws the screen from that
// row (the rows that scrolled away go into the scrollback); anything else replays the whole
// checkpoint text at the host's size, from its reset.
function drawScreen(id, copy) {
  const term = ensureTerminal();
  const { cols, rows } = copy.metadata.size;
  const plan = planDraw(page.drawn, id, copy);
  page.drawn = plan.next;
  page.draws[plan.whole ? "whole" : "screen"] += 1;
  if (plan.whole && (term.cols !== cols || term.rows !== rows)) term.resize(cols, rows);
  term.write(plan.bytes, () => {
    keepScrollback(term, plan.next.history);
    if (page.session.opened !== id) return;
    const screen = $("terminal-screen");
    screen.dataset.revision = String(copy.revision);
    $("screen-text").textContent = screenText();
    document.title = copy.metadata.title ? `${copy.metadata.title} — Calloverdine` : "Calloverdine";
  });
}

// Lets the oldest scrollback rows go once the host has let go of them: the renderer keeps no
// more rows above the screen than the host's text holds (when the page could count them).
function keepScrollback(term, history) {
  const buffer = term.buffer.normal;
  if (history === null || term.buffer.active !== buffer || buffer.baseY <= history) return;
  // Shrinking the scrollback drops the oldest rows; the limit then goes back.
  term.options.scrollback = history;
  term.options.scrollback = kScrollback;
}

// The rows in view, without trailing blanks.
function screenText() {
  if (!page.term) return "";
  const buffer = page.term.buffer.active;
  const lines = [];
  for (let row = 0; row < page.term.rows; row++) {
    lines.push(buffer.getLine(buffer.viewportY + row)?.translateToString(true) ?? "");
  }
  return lines.join("\n");
}

// Every row the renderer holds, scrollback first, without trailing blanks.
function allRows() {
  if (!page.term) return [];
  const buffer = page.term.buffer.active;
  const rows = [];
  for (let row = 0; row < buffer.length; row++) {
    rows.push(buffer.getLine(row)?.translateToString(true) ?? "");
  }
  return rows;
}

// The hooks tests drive the page with.
window.calloverdine = {
  get state() {
    return page.session?.state ?? $("status").dataset.state;
  },
  get transport() {
    return page.transport?.kind ?? null;
  },
  get lastError() {
    return page.session?.lastError ?? null;
  },
  get opened() {
    return page.session?.opened ?? null;
  },
  get host() {
    return page.host;
  },
  // Why the last session ended ("disconnected", "refused", "token", "sign-in", "busy",
  // "unreachable", "unready"), or null while it has not.
  get ended() {
    return page.ended;
  },
  chooseHost: (id) => switchHost(id),
  terminals: () => [...(page.session?.terminals.values() ?? [])],
  open: (id) => openTerminal(id),
  create: () => page.session?.create(terminalSize(80, 24)),
  revision: () => page.session?.copies.get(page.session.opened)?.revision ?? 0,
  screenText,
  allRows,
  draws: () => ({ ...page.draws }),
  arrivals: () => [...page.arrivals],
  sendText: (text) => page.session?.input({ Text: text }),
  sendKey: (key, modifiers = {}) =>
    page.session?.input({
      Key: {
        key,
        text: null,
        modifiers: { shift: false, control: false, alt: false, super_key: false, ...modifiers },
        repeat: false,
        release: false,
      },
    }),
  resize: (cols, rows) => page.session?.resize(terminalSize(cols, rows)),
};

$("new-terminal").addEventListener("click", () => {
  const proposed = page.fit?.proposeDimensions();
  page.session?.create(terminalSize(proposed?.cols ?? 80, proposed?.rows ?? 24));
});
$("reconnect").addEventListener("click", reconnect);
$("host-select").addEventListener("change", (event) => switchHost(event.target.value));
$("token-form").addEventListener("submit", (event) => {
  event.preventDefault();
  // Kept in this page's memory only: a reload asks again rather than leave it in storage.
  page.token = $("token-input").value.trim();
  page.ownToken = true;
  connect();
});

// What the gateway offers, then a session with the host shown, or the token form when the
// gateway hands no credential.
async function start() {
  $("reconnect").hidden = true;
  try {
    const info = await startup();
    if (!info) return;
    page.hosts = Array.isArray(info.hosts) ? info.hosts : [];
    const { id, notice } = chooseHost(page.hosts);
    page.host = id;
    showHosts();
    // Only a gateway with an account has an account page to offer.
    $("account-link").hidden = info.account !== true;
    page.token = info.auth_token ?? null;
    page.ownToken = false;
    if (page.token) connect();
    else askForToken("This page needs the host's connection token.");
    if (notice) showError(notice);
  } catch (error) {
    showStatus("failed", "The gateway did not answer.");
    showError(`The gateway did not answer: ${error.message}`);
    $("reconnect").hidden = false;
  }
}

start();
