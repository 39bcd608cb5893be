// How the page draws an update: from the screen's top row when the change leaves the rows above
// it alone, else the whole text. Texts are laid out as the host writes them (a reset and the
// settings, the erase that begins the primary screen, rows with a break between each, then the
// modes and the cursor).

import assert from "node:assert/strict";
import { test } from "node:test";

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
