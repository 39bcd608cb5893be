// What the host really sent and reads, recorded by the gateway's test TerminalPage (which runs
// these tests with CALLOVERDINE_PAGE_FIXTURES set): the bytes of a browser session that asked
// for compressed frames and binary replicas, the checkpoint text the host's own replica engine
// held at its end, and the host's JSON of each command the page builds.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { inflateRawSync } from "node:zlib";

const folder = process.env.CALLOVERDINE_PAGE_FIXTURES;

export const skipWithoutHost = folder ? false : "run by the gateway's TerminalPage test, which records the host's frames";

export function hostFixtures() {
  const read = (name) => readFileSync(join(folder, name));
  return {
    stream: new Uint8Array(read("stream.bin")),
    checkpoint: new Uint8Array(read("checkpoint.txt")),
    commands: JSON.parse(read("commands.json")),
    expected: JSON.parse(read("expected.json")),
  };
}

export async function zlibInflate(bytes) {
  return new Uint8Array(inflateRawSync(bytes));
}
