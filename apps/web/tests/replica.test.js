// Replica frames: a real session's frames rebuild the host's checkpoint text byte for byte, and
// frames the page cannot take are refused with a clear reason.
import test from "node:test";
import assert from "node:assert/strict";
import { FrameReader, concat, frameBody } from "../src/frames.js";
import {
  NeedsFullError, applyChange, applyReplica, decodeReplicaBody, replicaFromEvent,
} from "../src/replica.js";
import { hostFixtures, skipWithoutHost, zlibInflate } from "./host_fixtures.js";

const encoder = new TextEncoder();
const decoder = new TextDecoder();

async function replicaBodies(stream) {
  const bodies = [];
  for (const frame of new FrameReader().push(stream)) {
    if (frame.replica) bodies.push(await frameBody(frame, zlibInflate));
  }
  return bodies;
}

// A body with the same text and another header.
function withHeader(body, edit) {
  const length = new DataView(body.buffer, body.byteOffset).getUint32(0);
  const header = encoder.encode(JSON.stringify(edit(JSON.parse(decoder.decode(body.subarray(4, 4 + length))))));
  const out = new Uint8Array(4 + header.length + body.length - 4 - length);
  new DataView(out.buffer).setUint32(0, header.length);
  out.set(header, 4);
  out.set(body.subarray(4 + length), 4 + header.length);
  return out;
}

test("a session's replica frames rebuild the host's checkpoint text", { skip: skipWithoutHost }, async () => {
  const { stream, checkpoint, expected } = hostFixtures();
  let held = null;
  let changes = 0;
  for (const body of await replicaBodies(stream)) {
    const frame = decodeReplicaBody(body);
    assert.equal(frame.metadata.session_id, expected.terminal);
    if (frame.update.Change) changes += 1;
    held = applyReplica(held, frame);
  }
  assert.ok(changes > 0, "no Change frame was applied");
  assert.deepEqual(held.bytes, checkpoint);
  assert.equal(held.revision, expected.revision);
  assert.match(decoder.decode(held.bytes), /typed-42/);
});

test("bodies the page cannot take are refused with their reason", { skip: skipWithoutHost }, async () => {
  const [body] = await replicaBodies(hostFixtures().stream);
  const cases = [
    ["three bytes", body.slice(0, 3), /body is too short/],
    ["header past the body", (() => {
      const b = body.slice();
      new DataView(b.buffer).setUint32(0, b.length);
      return b;
    })(), /header runs past its body/],
    ["header not JSON", (() => {
      const b = body.slice();
      b[4] = 0x78;
      return b;
    })(), /invalid replica frame header/],
    ["version 2", withHeader(body, (h) => ({ ...h, version: 2 })), /unsupported replica version 2/],
    ["one column", withHeader(body, (h) => ({ ...h, metadata: { ...h.metadata, size: { ...h.metadata.size, cols: 1 } } })),
      /2–1000 columns/],
    ["no terminal id", withHeader(body, (h) => ({ ...h, metadata: { ...h.metadata, session_id: 0 } })), /session_id/],
    ["unknown update", withHeader(body, (h) => ({ ...h, update: "Half" })), /neither Full nor Change/],
    ["text not UTF-8", concat(body, Uint8Array.of(0x80)), /checkpoint text is not UTF-8/],
  ];
  for (const [name, bad, message] of cases) {
    assert.throws(() => decodeReplicaBody(bad), message, name);
  }
  // The array form of the header reads as the object form.
  const arrayForm = withHeader(body, (h) => [h.version, h.metadata, h.update]);
  assert.deepEqual(decodeReplicaBody(arrayForm), decodeReplicaBody(body));
});

test("changes apply on character boundaries only, trims first", { skip: skipWithoutHost }, () => {
  const base = concat(hostFixtures().checkpoint, encoder.encode("é!"));
  const n = base.length;
  const text = encoder.encode("new");
  const kept = (change) => decoder.decode(applyChange(base, change, text));
  assert.equal(kept({ prefix: 2, suffix: 1, trim: null }), decoder.decode(base.subarray(0, 2)) + "new!");
  assert.equal(
    kept({ prefix: 2, suffix: 3, trim: { at: 2, len: 5 } }),
    decoder.decode(base.subarray(0, 2)) + "new" + "é!",
  );
  const refused = [
    [{ prefix: n, suffix: 1, trim: null }, /invalid checkpoint delta/],
    [{ prefix: n - 2, suffix: 0, trim: null }, /invalid checkpoint delta/], // inside "é"
    [{ prefix: 0, suffix: 2, trim: null }, /invalid checkpoint delta/],
    [{ prefix: 0, suffix: 0, trim: { at: 2, len: 0 } }, /invalid checkpoint trim/],
    [{ prefix: 0, suffix: 0, trim: { at: n - 1, len: 2 } }, /invalid checkpoint trim/],
    [{ prefix: 0, suffix: 0, trim: { at: n - 3, len: 1 } }, /invalid checkpoint trim/],
  ];
  for (const [change, message] of refused) {
    assert.throws(() => applyChange(base, change, text), message, JSON.stringify(change));
  }
});

test("a change needs the text it was made against", { skip: skipWithoutHost }, async () => {
  const { stream } = hostFixtures();
  const frames = (await replicaBodies(stream)).map(decodeReplicaBody);
  const change = frames.find((f) => f.update.Change);
  const held = { revision: change.update.Change.base_revision + 1, bytes: frames[0].text };
  assert.throws(() => applyReplica(null, change), NeedsFullError);
  assert.throws(() => applyReplica(held, change), NeedsFullError);
  // A whole text that does not begin with a reset would draw over the old screen.
  const notReset = { ...frames[0], text: encoder.encode("plain") };
  assert.throws(() => applyReplica(null, notReset), /must begin with a terminal reset/);
});

test("the JSON form of a frame reads as its binary body", { skip: skipWithoutHost }, async () => {
  const [body] = await replicaBodies(hostFixtures().stream);
  const binary = decodeReplicaBody(body);
  const event = { version: binary.version, metadata: binary.metadata, update: { Full: decoder.decode(binary.text) } };
  assert.deepEqual(replicaFromEvent(event), binary);
  assert.throws(() => replicaFromEvent({ ...event, update: "Full" }), /invalid Replica event/);
});
