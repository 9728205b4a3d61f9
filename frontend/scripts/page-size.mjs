// Prints the size of the built page, raw and brotli-compressed, file by file and in total, and what
// the page loads before its first paint: the entry module, the components group and every chunk
// they import statically.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants } from "node:zlib";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../dist");
const walk = (dir) =>
  readdirSync(dir).flatMap((n) => {
    const f = path.join(dir, n);
    return statSync(f).isDirectory() ? walk(f) : [f];
  });

const brotli = (bytes) => brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;

let raw = 0;
let br = 0;
const rows = [];
for (const file of walk(dist).sort()) {
  const bytes = readFileSync(file);
  const packed = brotli(bytes);
  raw += bytes.length;
  br += packed;
  rows.push(`  ${path.relative(dist, file).padEnd(56)} ${String(bytes.length).padStart(8)} ${String(packed).padStart(8)}`);
}
console.log(`page size: ${rows.length} files, ${raw} bytes raw, ${br} bytes brotli`);
console.log(rows.join("\n"));

const assets = path.join(dist, "assets");
const entry = readFileSync(path.join(dist, "index.html"), "utf8").match(/src="\/assets\/([^"]+\.js)"/)[1];
const components = readdirSync(assets).find((n) => /^components-.*\.js$/.test(n));
const boot = new Set();
const visit = (name) => {
  if (boot.has(name)) return;
  boot.add(name);
  for (const [, dep] of readFileSync(path.join(assets, name), "utf8").matchAll(/(?:from|import)\s*"\.\/([^"]+\.js)"/g)) visit(dep);
};
visit(entry);
if (components) visit(components);
let bootRaw = 0;
let bootBr = 0;
for (const name of boot) {
  const bytes = readFileSync(path.join(assets, name));
  bootRaw += bytes.length;
  bootBr += brotli(bytes);
}
console.log(`before the first paint: ${[...boot].sort().join(", ")}: ${bootRaw} bytes raw, ${bootBr} bytes brotli`);
