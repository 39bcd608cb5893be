// How the page brings its renderer from one checkpoint text to the next without replaying the
// whole scrollback for every update.
//
// A checkpoint text begins with a terminal reset and the terminal's settings, then the primary
// screen: the erase that starts it, and its rows oldest first (the history, then the rows on the
// screen), one line break between rows and none inside a soft-wrapped line. Before each break
// the pen is back to the default, so a renderer that has drawn every row above a row start and
// stands on a clear screen at its first row draws the rest exactly as a whole replay would.
// After the rows come the alternate screen, the modes and the cursor.
//
// So the page remembers where the screen's top row starts in the text it drew last. A Change
// that leaves everything before that row as it was (the usual case: typing, output at the
// bottom) is drawn by clearing the screen, without touching the scrollback, and writing the text
// from that row on: the rows that scrolled away since go into the renderer's scrollback and the
// screen is drawn afresh. Anything else (a change above the screen, a new size, a row whose
// width this page cannot be sure of) replays the whole text, as before.

const ESC = 0x1b;
const CR = 0x0d;
const LF = 0x0a;

// The erase with which the text starts the primary screen's rows.
const ROWS_BEGIN = new TextEncoder().encode("\x1b[0m\x1b[?6l\x1b[r\x1b[H\x1b[2J");

// Written before the text from a screen's top row: the state a whole replay has at that point
// (the primary screen active, the pen, character sets and link at their defaults, no insert or
// newline mode, autowrap on, no margins), then the screen cleared without touching the
// scrollback and the cursor at its top.
export const REDRAW_SCREEN = new TextEncoder().encode(
  "\x1b[?47l\x1b[0m\x1b]8;;\x1b\\\x1b[0\"q\x1b(B\x1b)B\x0f\x1b[4l\x1b[20l\x1b[?6l\x1b[?69l\x1b[?7h\x1b[r" +
    "\x1b[H\x1b[2J",
);

// Where `pattern` first occurs in `bytes` from `from`, or -1.
function find(bytes, pattern, from = 0) {
  const first = pattern[0];
  for (let at = bytes.indexOf(first, from); at !== -1; at = bytes.indexOf(first, at + 1)) {
    if (at + pattern.length > bytes.length) return -1;
    let i = 1;
    while (i < pattern.length && bytes[at + i] === pattern[i]) i++;
    if (i === pattern.length) return at;
  }
  return -1;
}

// The offset at which the primary screen's rows begin, or -1.
export function rowsBegin(bytes) {
  const at = find(bytes, ROWS_BEGIN);
  return at === -1 ? -1 : at + ROWS_BEGIN.length;
}

// The length of the escape sequence at `at` when it may stand among the rows (a style, a link,
// the protection of cells), else 0.
function rowEscape(bytes, at) {
  const kind = bytes[at + 1];
  if (kind === 0x5b) {
    // CSI: parameters, intermediates, one final byte.
    let i = at + 2;
    let intermediate = -1;
    while (i < bytes.length && bytes[i] >= 0x30 && bytes[i] <= 0x3f) {
      // A private marker (?, <, =, >) never starts a style.
      if (bytes[i] >= 0x3c) return 0;
      i++;
    }
    while (i < bytes.length && bytes[i] >= 0x20 && bytes[i] <= 0x2f) intermediate = bytes[i++];
    if (i >= bytes.length) return 0;
    const final = bytes[i];
    if (final === 0x6d && intermediate === -1) return i + 1 - at; // SGR
    if (final === 0x71 && intermediate === 0x22) return i + 1 - at; // protection
    return 0;
  }
  if (kind === 0x5d && bytes[at + 2] === 0x38 && bytes[at + 3] === 0x3b) {
    // OSC 8, a link, ended by BEL or ST.
    for (let i = at + 4; i < bytes.length; i++) {
      if (bytes[i] === 0x07) return i + 1 - at;
      if (bytes[i] === ESC) return bytes[i + 1] === 0x5c ? i + 2 - at : 0;
    }
  }
  return 0;
}

// The end of the rows that begin at `from`: the first escape sequence that cannot stand among
// rows, or the end of the text.
export function rowsEnd(bytes, from) {
  for (let at = bytes.indexOf(ESC, from); at !== -1; at = bytes.indexOf(ESC, at)) {
    const length = rowEscape(bytes, at);
    if (length === 0) return at;
    at += length;
  }
  return bytes.length;
}

// Cells of a code point where this page and the host certainly agree; null where not sure.
function cellsOf(cp) {
  if (cp >= 0x20 && cp < 0x7f) return 1;
  if (cp >= 0x0300 && cp <= 0x036f) return 0;
  const one = [
    [0x00a0, 0x02ff], [0x0370, 0x0482], [0x048a, 0x052f], [0x2010, 0x2027], [0x2030, 0x205e],
    [0x20a0, 0x20bf], [0x2100, 0x214f], [0x2190, 0x22ff], [0x2500, 0x25ff], [0xe000, 0xf8ff],
  ];
  for (const [low, high] of one) if (cp >= low && cp <= high) return 1;
  const two = [
    [0x1100, 0x115f], [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff],
    [0xa000, 0xa4cf], [0xac00, 0xd7a3], [0xf900, 0xfaff], [0xfe30, 0xfe4f], [0xff00, 0xff60],
    [0xffe0, 0xffe6], [0x20000, 0x2fffd], [0x30000, 0x3fffd],
  ];
  for (const [low, high] of two) if (cp >= low && cp <= high) return 2;
  return null;
}

// The screen rows one line of text [start, end) (no line break inside) takes at `cols`
// columns, or null when it holds something this page cannot measure.
export function rowsOfLine(bytes, start, end, cols) {
  let rows = 1;
  let col = 0;
  for (let i = start; i < end; ) {
    const b = bytes[i];
    if (b === ESC) {
      const length = rowEscape(bytes, i);
      if (length === 0) return null;
      i += length;
      continue;
    }
    let cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b >= 0xf0) {
      cp = ((b & 0x07) << 18) | ((bytes[i + 1] & 0x3f) << 12) | ((bytes[i + 2] & 0x3f) << 6) |
        (bytes[i + 3] & 0x3f);
      i += 4;
    } else if (b >= 0xe0) {
      cp = ((b & 0x0f) << 12) | ((bytes[i + 1] & 0x3f) << 6) | (bytes[i + 2] & 0x3f);
      i += 3;
    } else {
      cp = ((b & 0x1f) << 6) | (bytes[i + 1] & 0x3f);
      i += 2;
    }
    const cells = cellsOf(cp);
    if (cells === null) return null;
    if (cells === 0) continue;
    if (col + cells > cols) {
      rows += 1;
      col = 0;
    }
    col += cells;
  }
  return rows;
}

// The screen rows of the lines in [start, end), which begins at a line start; null when one of
// them cannot be measured.
export function rowsBetween(bytes, start, end, cols) {
  let rows = 0;
  let lineStart = start;
  while (lineStart <= end) {
    let lineEnd = bytes.indexOf(LF, lineStart);
    if (lineEnd === -1 || lineEnd >= end) {
      if (lineStart < end) {
        const last = rowsOfLine(bytes, lineStart, end, cols);
        if (last === null) return null;
        rows += last;
      }
      return rows;
    }
    if (lineEnd === lineStart || bytes[lineEnd - 1] !== CR) return null;
    const line = rowsOfLine(bytes, lineStart, lineEnd - 1, cols);
    if (line === null) return null;
    rows += line;
    lineStart = lineEnd + 1;
  }
  return rows;
}

// The offset at which the screen's top row starts among the rows [begin, end), found by
// measuring lines up from the end, or null: when the top row continues a line that began above
// it, or a line cannot be measured.
export function screenTop(bytes, begin, end, cols, rows) {
  let lineEnd = end;
  let counted = 0;
  while (true) {
    let lineStart = begin;
    for (let at = lineEnd - 1; at > begin; at--) {
      if (bytes[at] === LF && bytes[at - 1] === CR) {
        lineStart = at + 1;
        break;
      }
    }
    const line = rowsOfLine(bytes, lineStart, lineEnd, cols);
    if (line === null) return null;
    counted += line;
    if (counted === rows) return lineStart;
    if (counted > rows || lineStart === begin) return null;
    lineEnd = lineStart - 2;
  }
}

// The rows a trim of [at, at + len) takes from the history of `base` (whose rows begin at
// `begin` and whose screen's top row starts at `top`), with `next` the text after it; null when
// they cannot be measured. The host cuts bytes, not lines: where the oldest row kept begins
// with the same bytes as the oldest row let go, the cut starts after those bytes, inside a
// line, and ends as far inside the kept row. So the lines the cut touches are measured whole,
// before the cut in `base` and after it in `next`, which are the same bytes up to `top`.
function rowsCut(base, next, begin, top, at, len, cols) {
  let start = at;
  while (start > begin && base[start - 1] !== LF) start--;
  let end = at + len;
  if (start !== at || base[end - 1] !== LF) {
    const lineEnd = base.indexOf(LF, end);
    if (lineEnd === -1 || lineEnd >= top) return null;
    end = lineEnd + 1;
  }
  const before = rowsBetween(base, start, end, cols);
  const after = rowsBetween(next, start, end - len, cols);
  return before === null || after === null ? null : before - after;
}

// What the page knows of a text it handed to the renderer: its terminal, revision and size,
// where its rows begin, where its screen's top row starts (null: unknown) and how many rows lie
// above that (null: unknown).
function layoutOf(id, revision, bytes, cols, rows, begin, scanFrom, above) {
  const end = rowsEnd(bytes, scanFrom);
  const top = screenTop(bytes, begin, end, cols, rows);
  let history = null;
  if (top !== null && above !== null) {
    const more = rowsBetween(bytes, scanFrom, top, cols);
    if (more !== null) history = above + more;
  }
  return { id, revision, cols, rows, begin, top, history };
}

// How to draw `copy` ({ revision, bytes, edit, metadata }) of terminal `id` after the text
// `drawn` (what layoutOf gave for the last text handed to the renderer, or null). Gives
// { whole, bytes, trimmed, next }: `whole` when the text is replayed from its reset, `bytes` to
// write, `trimmed` the oldest scrollback rows the host let go of, `next` the layout after it.
export function planDraw(drawn, id, copy) {
  const { cols, rows } = copy.metadata.size;
  const bytes = copy.bytes;
  const edit = copy.edit;
  if (drawn && edit && drawn.id === id && drawn.revision === edit.base_revision &&
      drawn.cols === cols && drawn.rows === rows && drawn.top !== null) {
    const trim = edit.trim;
    // Only old history may go, all of it above the screen; the text after the cut keeps the
    // bytes before the screen's top row apart from the cut.
    const fits = !trim || (trim.at >= drawn.begin && trim.at + trim.len <= drawn.top &&
      drawn.history !== null);
    const top = drawn.top - (trim ? trim.len : 0);
    if (fits && edit.prefix >= top && top <= bytes.length) {
      const trimmed = trim
        ? rowsCut(edit.base, bytes, drawn.begin, drawn.top, trim.at, trim.len, cols)
        : 0;
      if (trimmed !== null) {
        const history = trim ? drawn.history - trimmed : drawn.history;
        const out = new Uint8Array(REDRAW_SCREEN.length + bytes.length - top);
        out.set(REDRAW_SCREEN, 0);
        out.set(bytes.subarray(top), REDRAW_SCREEN.length);
        const next = layoutOf(id, copy.revision, bytes, cols, rows, drawn.begin, top, history);
        return { whole: false, bytes: out, trimmed, next };
      }
    }
  }
  const begin = rowsBegin(bytes);
  const next = begin === -1
    ? { id, revision: copy.revision, cols, rows, begin, top: null, history: null }
    : layoutOf(id, copy.revision, bytes, cols, rows, begin, begin, 0);
  return { whole: true, bytes, trimmed: 0, next };
}
