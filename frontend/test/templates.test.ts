// escapeAttr leaves single quotes alone, so every attribute the page writes into markup must be
// double-quoted. This scans the page's templates for attribute values that are not.

import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";

const src = path.resolve(__dirname, "../src");

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name);
    return statSync(full).isDirectory() ? files(full) : full.endsWith(".ts") ? [full] : [];
  });
}

/** Attribute values in template literals and markup strings: name= followed by ' or ${ or a bare word. */
export function unquotedAttributes(code: string): string[] {
  const found: string[] = [];
  const markup = /(`[^`]*`|"<[^"\n]*"|'<[^'\n]*')/g;
  for (const m of code.matchAll(markup)) {
    const text = m[0];
    if (!text.includes("<") && !/\s[\w-]+=/.test(text)) continue;
    for (const a of text.matchAll(/\s([a-z][\w-]*)=(?!")(\S{0,12})/g)) found.push(`${a[1]}=${a[2]}`);
  }
  return found;
}

describe("templates", () => {
  it("finds the faults it looks for", () => {
    expect(unquotedAttributes("const a = `<b class=${x}>`;")).toEqual(["class=${x}>`"]);
    expect(unquotedAttributes("const a = `<b title='${x}'>`;")).toEqual(["title='${x}'>`"]);
    expect(unquotedAttributes("const a = '<i data-x=1>';")).toEqual(["data-x=1>'"]);
    expect(unquotedAttributes('const a = `<b class="${x}" id="y">`;')).toEqual([]);
  });

  it.each(files(src).map((f) => [path.relative(src, f), f]))("%s double-quotes every attribute", (_rel, file) => {
    expect(unquotedAttributes(readFileSync(file, "utf8"))).toEqual([]);
  });
});
