// How the page draws an update: from the screen's top row when the change leaves the rows above
// it alone, else the whole text. Texts are laid out as the host writes them (a reset and the
// settings, the erase that begins the primary screen, rows with a break between each, then the
// modes and the cursor).

import assert from "node:assert/strict";
import { test } from "node:test";

import { applyChange } from "../src/replica.js";
import { REDRAW_SCREEN, planDraw, rowsBetween, rowsOfLine, screenTop } from "../src/screen_plan.js";

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const HEAD = "\x1bc\x1b]4;1;rgb:cd/00/00\x1b\\\x1b[3g\x1b[?47l\x1b[0m\x1b[?6l\x1b[r\x1b[H\x1b[2J";
const TAIL = "\x1b[?1049h\x1b[0m\x1b[?6l\x1b[r\x1b[H\x1b[2Jvim\x1b[?47l\x1b[4l\x1b[?25h\x1b[3;4H\x1b[0 q";

const textOf = (rows) => encoder.encode(HEAD + rows.join("\r\n") + TAIL);
const at = (bytes, part) => decoder.decode(bytes).indexOf(part);
const copyOf = (revision, bytes, size, edit = null) =>
  ({ revision, bytes, edit, metadata: { size: { cols: size[0], rows: size[1] } } });

// The Change that turns `base` into `next`: the longest common prefix and suffix.
function changeOf(baseRevision, base, next, trim = null) {
  let trimmed = base;
  if (trim) trimmed = new Uint8Array([...base.subarray(0, trim.at), ...base.subarray(trim.at + trim.len)]);
  let prefix = 0;
  while (prefix < trimmed.length && prefix < next.length && trimmed[prefix] === next[prefix]) prefix++;
  let suffix = 0;
  while (suffix < trimmed.length - prefix && suffix < next.length - prefix &&
         trimmed[trimmed.length - 1 - suffix] === next[next.length - 1 - suffix]) suffix++;
  return { base_revision: baseRevision, prefix, suffix, trim, base };
}

const lines = (count, from = 1) => Array.from({ length: count }, (_, i) => `line ${from + i}`);

test("rows are measured as a terminal wraps them, and what cannot be measured is said", () => {
  const cases = [
    ["plain", "0123456789", 10, 1],
    ["one past the edge", "0123456789x", 10, 2],
    ["styled", "\x1b[1;31mred\x1b[0m and plain", 10, 2],
    ["a link", "\x1b]8;;http://a/\x1b\\link\x1b]8;;\x1b\\", 10, 1],
    ["wide", "日本語の文字", 10, 2],
    ["a wide one at the edge", "012345678日", 10, 2],
    ["accents", "éèà", 3, 1],
    ["an emoji", "smile 😀", 10, null],
    ["a cursor move", "a\x1b[2Cb", 10, null],
  ];
  for (const [name, line, cols, rows] of cases) {
    const bytes = encoder.encode(line);
    assert.equal(rowsOfLine(bytes, 0, bytes.length, cols), rows, name);
  }
  const block = encoder.encode("ab\r\n\r\n0123456789xy\r\n");
  assert.equal(rowsBetween(block, 0, block.length, 10), 4);
});

test("the screen's top row is found from the end, unless a line runs into it from above", () => {
  const rows = lines(10);
  const bytes = textOf(rows);
  const begin = at(bytes, "line 1");
  const end = at(bytes, TAIL);
  assert.equal(screenTop(bytes, begin, end, 20, 4), at(bytes, "line 7"));
  assert.equal(screenTop(bytes, begin, end, 20, 10), begin);
  // Eleven rows on a screen of twelve: the text is shorter than a screen.
  assert.equal(screenTop(bytes, begin, end, 20, 12), null);

  // "long line" wraps over two rows at 5 columns: the top row of a 3-row screen continues it.
  const wrapped = textOf(["a", "b", "long line", "c", "x"]);
  const begins = at(wrapped, "a\r\n");
  const ends = at(wrapped, TAIL);
  assert.equal(screenTop(wrapped, begins, ends, 5, 4), at(wrapped, "long line"));
  assert.equal(screenTop(wrapped, begins, ends, 5, 3), null);
});

test("a change below the screen's top draws the screen from there; anything else the whole text", () => {
  const size = [20, 4];
  const first = textOf([...lines(10), "$ "]);
  const full = planDraw(null, 7, copyOf(1, first, size));
  assert.equal(full.whole, true);
  assert.equal(full.bytes, first);
  assert.equal(full.next.top, at(first, "line 8"));
  assert.equal(full.next.history, 7);

  // Typing at the prompt: the screen is drawn again from its top row, nothing else.
  const typed = textOf([...lines(10), "$ ls"]);
  const keys = planDraw(full.next, 7, copyOf(2, typed, size, changeOf(1, first, typed)));
  assert.equal(keys.whole, false);
  assert.equal(decoder.decode(keys.bytes),
    decoder.decode(REDRAW_SCREEN) + "line 8\r\nline 9\r\nline 10\r\n$ ls" + TAIL);
  assert.equal(keys.next.top, full.next.top);
  assert.equal(keys.next.history, 7);

  // Output that scrolls: the rows that left the screen go to the scrollback with the redraw.
  const scrolled = textOf([...lines(14), "$ "]);
  const output = planDraw(keys.next, 7, copyOf(3, scrolled, size, changeOf(2, typed, scrolled)));
  assert.equal(output.whole, false);
  assert.ok(decoder.decode(output.bytes).startsWith(decoder.decode(REDRAW_SCREEN) + "line 8\r\n"));
  assert.equal(output.next.top, at(scrolled, "line 12"));
  assert.equal(output.next.history, 11);

  // The host lets the oldest four lines go: they leave the scrollback, the screen is redrawn.
  const shortened = textOf([...lines(10, 5), "$ x"]);
  const trim = { at: at(scrolled, "line 1"), len: at(scrolled, "line 5") - at(scrolled, "line 1") };
  const trimmed = planDraw(output.next, 7,
    copyOf(4, shortened, size, changeOf(3, scrolled, shortened, trim)));
  assert.equal(trimmed.whole, false);
  assert.equal(trimmed.trimmed, 4);
  assert.equal(trimmed.next.top, at(shortened, "line 12"));
  assert.equal(trimmed.next.history, 7);

  // A change above the screen, another revision, size or terminal: the whole text.
  const above = textOf([...lines(2), "changed", ...lines(9, 6), "$ x"]);
  const wholeCases = [
    ["above the screen", trimmed.next, 7, copyOf(5, above, size, changeOf(4, shortened, above))],
    ["another base", trimmed.next, 7, copyOf(5, typed, size, changeOf(3, shortened, typed))],
    ["another size", trimmed.next, 7, copyOf(5, shortened, [20, 5], changeOf(4, shortened, shortened))],
    ["another terminal", trimmed.next, 8, copyOf(5, shortened, size, changeOf(4, shortened, shortened))],
    ["a Full", trimmed.next, 7, copyOf(5, shortened, size)],
  ];
  for (const [name, drawn, id, copy] of wholeCases) {
    const plan = planDraw(drawn, id, copy);
    assert.equal(plan.whole, true, name);
    assert.equal(plan.bytes, copy.bytes, name);
  }
});

// A Change as the host makes one: the common prefix and suffix, and where the new text picks the
// base up again further on, a trim of the bytes between (scaled down: a short needle, any saving).
// Its trims cut bytes, not lines: rows that begin alike are cut inside the line.
function hostChange(baseRevision, base, next) {
  const common = (a, b) => {
    let i = 0;
    while (i < a.length && i < b.length && a[i] === b[i]) i++;
    return i;
  };
  const commonEnd = (a, b) => {
    let i = 0;
    while (i < a.length && i < b.length && a[a.length - 1 - i] === b[b.length - 1 - i]) i++;
    return i;
  };
  const p = common(base, next);
  const s = commonEnd(base.subarray(p), next.subarray(p));
  const needle = next.subarray(p, p + 16);
  if (needle.length === 16) {
    const o = Buffer.from(base).indexOf(Buffer.from(needle), p + 1);
    if (o !== -1) {
      const p2 = p + common(base.subarray(o), next.subarray(p));
      const s2 = commonEnd(base.subarray(o + (p2 - p)), next.subarray(p2));
      if (p2 + s2 > p + s) {
        const trim = { at: p, len: o - p };
        return { change: { base_revision: baseRevision, prefix: p2, suffix: s2, trim },
          text: next.subarray(p2, next.length - s2) };
      }
    }
  }
  return { change: { base_revision: baseRevision, prefix: p, suffix: s, trim: null },
    text: next.subarray(p, next.length - s) };
}

test("over many updates, cuts of history inside lines among them, history counts the rows above", () => {
  const [cols, rows] = [12, 4];
  const rowsOf = (line) => Math.max(1, Math.ceil(line.length / cols));
  // The host's text of `lines` (oldest first): its blank rows at the end after a pen reset.
  const hostText = (lines) => {
    const content = [...lines];
    let blank = 0;
    while (content.length > 1 && content.at(-1) === "") {
      content.pop();
      blank += 1;
    }
    const blanks = blank ? "\x1b[0m" + "\r\n".repeat(blank) : "";
    return encoder.encode(HEAD + content.join("\r\n") + blanks + TAIL);
  };
  const random = (seed) => () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  for (const seed of [1, 2, 3, 4, 5, 6, 7, 8]) {
    const draw = random(seed);
    // A shell's rows: a screen still filling, then output that scrolls, numbered like `seq`
    // (rows that begin alike), some of it wider than the screen, a prompt typed at, and the
    // oldest rows let go of as a host at its history limit does.
    let lines = ["$ ", ...Array(rows - 1).fill("")];
    let counter = 1;
    let drawn = null;
    let held = null;
    let revision = 0;
    let trims = 0;
    for (let step = 0; step < 120; step++) {
      const what = draw();
      const used = lines.findLastIndex((line) => line !== "") + 1;
      const body = lines.slice(0, used);
      if (what < 0.7) {
        const output = Array.from({ length: 1 + Math.floor(draw() * 6) },
          () => (draw() < 0.15 ? `${counter++} wide row of output` : String(counter++)));
        body.splice(body.length - 1, 0, ...output);
        if (what < 0.35 && body.length > rows + 3) body.splice(0, 1 + Math.floor(draw() * 3));
      } else {
        body[body.length - 1] += "x";
      }
      const total = body.reduce((sum, line) => sum + rowsOf(line), 0);
      lines = [...body, ...Array(Math.max(0, rows - total)).fill("")];
      const bytes = hostText(lines);
      revision += 1;
      // Some revisions are not drawn: the next change is against a text the renderer never had.
      if (held && draw() < 0.15) {
        held = { revision, bytes };
        continue;
      }
      let edit = null;
      if (held) {
        const { change, text } = hostChange(held.revision, held.bytes, bytes);
        assert.deepEqual(applyChange(held.bytes, change, text), bytes);
        edit = { ...change, base: held.bytes };
      }
      const plan = planDraw(drawn, 7, copyOf(revision, bytes, [cols, rows], edit));
      // Cuts drawn from the screen's top row, not by replaying the whole text.
      if (edit?.trim && !plan.whole) trims += 1;
      drawn = plan.next;
      held = { revision, bytes };
      const above = Math.max(0, lines.reduce((sum, line) => sum + rowsOf(line), 0) - rows);
      if (plan.next.history !== null) {
        assert.equal(plan.next.history, above, `seed ${seed}, revision ${revision}`);
      }
    }
    assert.ok(trims > 0, `seed ${seed} drew no cut from the screen's top row`);
  }
});
