// Prints the size of the built page, raw and brotli-compressed, file by file and in total.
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

let raw = 0;
let br = 0;
const rows = [];
for (const file of walk(dist).sort()) {
  const bytes = readFileSync(file);
  const packed = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  raw += bytes.length;
  br += packed;
  rows.push(`  ${path.relative(dist, file).padEnd(56)} ${String(bytes.length).padStart(8)} ${String(packed).padStart(8)}`);
}
console.log(`page size: ${rows.length} files, ${raw} bytes raw, ${br} bytes brotli`);
console.log(rows.join("\n"));
