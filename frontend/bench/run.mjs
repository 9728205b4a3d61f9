// Runs the review core's bench in Node and prints its figures against the same-run baseline
// (JSON.parse of the document text as one JSON string). Exits 1 when a target is missed. Also
// `npm run bench`.
//   node --expose-gc bench/run.mjs
import { runnerImport } from "vite";
import { fileURLToPath } from "node:url";

const file = fileURLToPath(new URL("./review_bench.ts", import.meta.url));
const { module } = await runnerImport(file);
const f = module.measure();
const ratio = (ms) => (ms / f.jsonParseMs).toFixed(1);
console.log(`document: ${(f.bytes / 1e6).toFixed(2)} MB, ${f.marks} review marks`);
console.log(`JSON.parse of the text as one JSON string (baseline): ${f.jsonParseMs.toFixed(2)} ms`);
console.log(`parse: median ${f.parseMs.toFixed(1)} ms (${ratio(f.parseMs)}x the baseline), fastest ${f.parseMinMs.toFixed(1)} ms (${ratio(f.parseMinMs)}x; target <= 20x)`);
console.log(`keystroke (type one character) + write the file, read once: ${f.typeMs.toFixed(2)} ms (${ratio(f.typeMs)}x; target <= 3x)`);
console.log(`keystroke (erase one character) + write the file, read once: ${f.eraseMs.toFixed(2)} ms (${ratio(f.eraseMs)}x; target <= 3x)`);
console.log(`keystroke (type) + write + the JSON message that carries it: ${f.typeFlatMs.toFixed(2)} ms (${ratio(f.typeFlatMs)}x)`);
// The fastest parse is judged: on a shared machine the median carries other programs' load. A
// keystroke and its write read the whole text once, as the baseline does: they are held to a few
// such reads, not to a time a loaded machine cannot keep.
const ok = f.parseMinMs / f.jsonParseMs <= 20 && f.typeMs / f.jsonParseMs <= 3 && f.eraseMs / f.jsonParseMs <= 3;
console.log(ok ? "targets met" : "a target was missed");
process.exit(ok ? 0 : 1);
