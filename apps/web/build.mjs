// Builds the page the gateway serves into dist/: the script and its renderer bundled into one
// file, the styles into another, nothing left to fetch at run time.
import { build } from "esbuild";
import { copyFile, mkdir, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const dist = join(here, "dist");
await mkdir(dist, { recursive: true });
const common = { bundle: true, minify: true, logLevel: "warning", absWorkingDir: here };
await build({ ...common, entryPoints: ["src/main.js"], outfile: "dist/app.js", format: "iife", target: "es2022" });
await build({ ...common, entryPoints: ["src/style.css"], outfile: "dist/style.css" });
for (const file of ["index.html", "bootstrap.js"]) await copyFile(join(here, "src", file), join(dist, file));
// The gateway serves a WebAssembly module beside the page; this page needs none, so it is the
// smallest valid one.
await writeFile(join(dist, "app_bg.wasm"), Uint8Array.of(0, 0x61, 0x73, 0x6d, 1, 0, 0, 0));
