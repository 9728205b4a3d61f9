// Builds what only the browser tests use into dist-test/: the fake backend as one classic script
// (injected before any page script, as the shell injects its bridge), carrying the page's contract,
// and the widget gallery page.
import { build } from "vite";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { buildContract } from "./contract.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const out = path.join(root, "dist-test");

await build({
  root,
  configFile: false,
  logLevel: "warn",
  define: { __QUORVEL_CONTRACT__: JSON.stringify(buildContract()) },
  build: {
    outDir: out,
    emptyOutDir: true,
    lib: { entry: path.join(root, "src/backend/fake/install.ts"), formats: ["iife"], name: "QuorvelFake", fileName: () => "fake-backend.js" },
  },
});

await build({
  root,
  configFile: false,
  logLevel: "warn",
  base: "/",
  build: {
    outDir: path.join(out, "site"),
    assetsDir: "test-assets",
    emptyOutDir: true,
    rollupOptions: { input: { gallery: path.join(root, "gallery/gallery.html") } },
  },
});
