import { readdirSync } from "node:fs";
import path from "node:path";
import { defineConfig, type Plugin, type ResolvedConfig } from "vite";

const locales = path.resolve(import.meta.dirname, "src/i18n/locales");

/**
 * Each interface language besides English becomes a module of its own, named assets/locale-<code>.js.
 * The runtime finds it by that name beside itself, so the entry carries no table of hashed chunk
 * names that would grow with every language. The dev server and the unit tests answer the same name
 * next to the runtime's source (src/i18n/locale-<code>.js) with the catalogue.
 */
export function localeModules(): Plugin {
  let config: ResolvedConfig;
  const codes = () =>
    readdirSync(locales)
      .filter((f) => f.endsWith(".json") && f !== "en.json")
      .map((f) => f.slice(0, -".json".length));
  return {
    name: "quorvel-locale-modules",
    configResolved(resolved) {
      config = resolved;
    },
    buildStart() {
      if (config.command !== "build") return;
      for (const code of codes()) {
        this.emitFile({
          type: "chunk",
          id: path.join(locales, `${code}.json`),
          fileName: `${config.build.assetsDir}/locale-${code}.js`,
          // An app build drops the exports of its entries; the catalogue is this module's export.
          preserveSignature: "strict",
        });
      }
    },
    resolveId(id) {
      if (config.command !== "serve") return null;
      const code = /\/src\/i18n\/locale-([\w-]+)\.js$/.exec(id)?.[1];
      return code && codes().includes(code) ? path.join(locales, `${code}.json`) : null;
    },
  };
}

// The page is built into dist/ as hashed ES-module chunks: the entry module, the components,
// deferred and document-editor groups; and one module per interface language, named by its code.
export default defineConfig({
  base: "/",
  plugins: [localeModules()],
  build: {
    outDir: "dist",
    assetsDir: "assets",
    target: "es2022",
    sourcemap: false,
    emptyOutDir: true,
    modulePreload: { polyfill: false },
  },
});
