// The page's session with its host: commands as the host writes them, a real session's stream
// read in pieces of any size, and bad frames reported without losing the screen.
import test from "node:test";
import assert from "node:assert/strict";
import { DEFLATED, REPLICA, FrameReader, commandFrame, frameBody } from "../src/frames.js";
import { decodeReplicaBody } from "../src/replica.js";
import { keyInput, pasteInput } from "../src/keys.js";
import { TerminalSession, commands, terminalSize } from "../src/protocol.js";
import { hostFixtures, skipWithoutHost, zlibInflate } from "./host_fixtures.js";

const TOKEN = "a".repeat(64);
const decoder = new TextDecoder();
const key = (name, extra = {}) => ({ key: name, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, repeat: false, ...extra });

function sentCommands(frames) {
  const reader = new FrameReader();
  return frames.flatMap((bytes) => reader.push(bytes)).map((f) => JSON.parse(decoder.decode(f.payload)));
}

function frameOf(flags, body) {
  const out = new Uint8Array(4 + body.length);
  new DataView(out.buffer).setUint32(0, (flags | body.length) >>> 0);
  out.set(body, 4);
  return out;
}

function newSession() {
  const sent = [];
  const errors = [];
  const session = new TerminalSession({ send: (bytes) => sent.push(bytes), inflate: zlibInflate });
  session.on("error", (message) => errors.push(message));
  return { session, sent, errors };
}

test("commands are built as the host writes them", { skip: skipWithoutHost }, () => {
  const id = 5;
  const built = {
    hello: commands.hello(TOKEN),
    list: commands.list(),
    create: commands.create(terminalSize(80, 24, 8, 16)),
    attach: commands.attach(id),
    detach: commands.detach(id),
    resync: commands.resync(id),
    resize: commands.resize(id, terminalSize(100, 30, 9, 18)),
    text: commands.input(id, { Text: "é x" }),
    paste: commands.input(id, pasteInput("a\nb")),
    enter: commands.input(id, keyInput(key("Enter"))),
    "control-c": commands.input(id, keyInput(key("c", { ctrlKey: true }))),
    "shift-tab": commands.input(id, keyInput(key("Tab", { shiftKey: true }))),
    f5: commands.input(id, keyInput(key("F5"))),
  };
  const host = hostFixtures().commands;
  assert.deepEqual(Object.keys(built).sort(), Object.keys(host).sort());
  for (const [name, command] of Object.entries(built)) {
    assert.deepEqual(command, host[name], name);
    const frame = commandFrame(command);
    assert.deepEqual(JSON.parse(decoder.decode(frame.subarray(4))), host[name]);
    assert.equal(new DataView(frame.buffer).getUint32(0), frame.length - 4);
  }
});

test("keys: text, named keys and chords, the browser's own left alone", () => {
  const cases = [
    [key("a"), { Text: "a" }],
    [key("É", { shiftKey: true }), { Text: "É" }],
    [key("Shift", { shiftKey: true }), null],
    [key("Dead"), null],
    [key("AudioVolumeUp"), null],
    [key("x", { metaKey: true }), null],
    [key("V", { ctrlKey: true, shiftKey: true }), null],
    [key("a", { isComposing: true }), null],
    [key(" ", { ctrlKey: true }), { Key: { key: "space", text: null, modifiers: { shift: false, control: true, alt: false, super_key: false }, repeat: false, release: false } }],
    [key("ArrowUp", { repeat: true }), { Key: { key: "ArrowUp", text: null, modifiers: { shift: false, control: false, alt: false, super_key: false }, repeat: true, release: false } }],
    [key("F26"), null],
  ];
  for (const [event, expected] of cases) assert.deepEqual(keyInput(event), expected, JSON.stringify(event));
  assert.equal(pasteInput(""), null);
  assert.deepEqual(terminalSize(5000, 1, 0, 400), { cols: 1000, rows: 2, cell_width: 1, cell_height: 128 });
});

test("a real session read in pieces of any size shows the host's screen", { skip: skipWithoutHost }, async () => {
  const { stream, checkpoint, expected } = hostFixtures();
  for (const piece of [1, 3, 1000, stream.length]) {
    const { session, sent, errors } = newSession();
    const screens = [];
    session.on("screen", (id, copy) => screens.push(copy.revision));
    session.start(TOKEN);
    session.open(expected.terminal);
    for (let at = 0; at < stream.length; at += piece) session.receive(stream.subarray(at, at + piece));
    await session.receive(new Uint8Array(0));
    assert.deepEqual(errors, [], `pieces of ${piece}`);
    assert.equal(session.state, "ready");
    assert.equal(session.frames, expected.frames);
    assert.ok(session.terminals.has(expected.terminal));
    const copy = session.copies.get(expected.terminal);
    assert.deepEqual(copy.bytes, checkpoint);
    assert.equal(copy.revision, expected.revision);
    assert.equal(copy.metadata.size.cols, expected.cols);
    assert.equal(screens.at(-1), expected.revision);
    assert.deepEqual(sentCommands(sent), [commands.hello(TOKEN), commands.attach(expected.terminal)]);
  }
});

test("bad frames are reported and the screen stays", { skip: skipWithoutHost }, async () => {
  const { stream, checkpoint, expected } = hostFixtures();
  const frames = new FrameReader().push(stream);
  const realFrame = (f) => frameOf((f.deflated ? DEFLATED : 0) | (f.replica ? REPLICA : 0), f.payload);
  let change = null;
  for (const f of frames.filter((f) => f.replica)) {
    if (!change && decodeReplicaBody(await frameBody(f, zlibInflate)).update.Change) change = f;
  }
  const cases = [
    ["not deflate", frameOf(DEFLATED, Uint8Array.of(0xff, 0xfe, 0xfd)), /does not inflate/],
    ["not JSON", frameOf(0, new TextEncoder().encode("{")), /A message from the host was refused/],
    ["replica too short", frameOf(REPLICA, Uint8Array.of(0, 0)), /body is too short/],
  ];
  for (const [name, bad, message] of cases) {
    const { session, errors } = newSession();
    session.open(expected.terminal);
    await session.receive(bad);
    assert.equal(errors.length, 1, name);
    assert.match(errors[0], message, name);
    await session.receive(stream);
    assert.deepEqual(session.copies.get(expected.terminal).bytes, checkpoint, name);
  }

  // A change against a text the page does not hold asks for the whole text again.
  const { session, sent, errors } = newSession();
  session.open(expected.terminal);
  await session.receive(realFrame(change));
  assert.deepEqual(sentCommands(sent).at(-1), commands.resync(expected.terminal));
  assert.deepEqual(errors, []);
  assert.equal(session.copies.size, 0);

  // A header claiming more than any frame may hold ends the reading: nothing after it is drawn.
  const broken = newSession();
  broken.session.open(expected.terminal);
  await broken.session.receive(Uint8Array.of(0x3f, 0xff, 0xff, 0xff, 1, 2));
  await broken.session.receive(stream);
  assert.equal(broken.session.state, "broken");
  assert.match(broken.errors[0], /cannot be read: a host frame claims 1073741823 bytes/);
  assert.equal(broken.session.copies.size, 0);
});
