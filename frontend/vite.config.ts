import { defineConfig } from "vite";

// The page is built into dist/ as hashed ES-module chunks: the entry module, the components,
// deferred and document-editor groups, and one module per interface language.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
