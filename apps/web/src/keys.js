// A browser key press as the input event the host takes. Printable characters go as text; keys
// with a name and chords with Control or Alt go as keys, which the host encodes for the
// terminal's current modes (application cursor keys and the like).

const NAMED_KEYS = new Set([
  "Enter", "Tab", "Backspace", "Escape", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight",
]);

// Gives the input event of a keydown, or null for a key the page leaves to the browser.
export function keyInput(event) {
  if (event.isComposing) return null;
  const { key } = event;
  // Meta chords and Control+Shift+C/V stay the browser's: copy and paste.
  if (event.metaKey || (event.ctrlKey && event.shiftKey && /^[cv]$/i.test(key))) return null;
  const chord = event.ctrlKey || event.altKey;
  const single = [...key].length === 1;
  if (single && !chord) return { Text: key };
  const named = NAMED_KEYS.has(key) || /^F([1-9]|1[0-9]|2[0-5])$/.test(key);
  if (!named && !single) return null;
  return {
    Key: {
      key: key === " " ? "space" : key,
      text: null,
      modifiers: {
        shift: event.shiftKey,
        control: event.ctrlKey,
        alt: event.altKey,
        super_key: false,
      },
      repeat: event.repeat,
      release: false,
    },
  };
}

// Pasted text goes as a paste, which the host brackets when the program asked for it.
export function pasteInput(text) {
  return text ? { Paste: text } : null;
}
