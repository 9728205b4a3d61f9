import { describe, expect, it } from "vitest";
import { dayKey, isMarkdownPath, levelToMeter, startOfDay, startOfNextDay } from "../src/core/helpers";
import { escapeAttr, escapeHtml, htmlToElement } from "../src/core/markup";

describe("markup helpers", () => {
  it("escape what breaks out of text and of double-quoted attributes, and nothing else", () => {
    expect(escapeHtml(`<a href="x">&'`)).toBe(`&lt;a href="x"&gt;&amp;'`);
    expect(escapeAttr(`<a href="x">&'`)).toBe(`&lt;a href=&quot;x&quot;&gt;&amp;'`);
    expect(htmlToElement("  <p class=\"a\">x</p><i></i>")!.outerHTML).toBe('<p class="a">x</p>');
  });
});

describe("levelToMeter", () => {
  it.each([
    [1, 1], [0.001, 0], [0.0001, 0], [0, 0], [-0.5, 0], [undefined, 0], [null, 0], [2, 1],
  ])("level %s gives %d", (level, meter) => {
    expect(levelToMeter(level as number)).toBe(meter);
  });
  it("puts -30 dBFS at half", () => {
    expect(levelToMeter(0.0316)).toBeCloseTo(0.5, 2);
  });
});

describe("days", () => {
  it("takes the local date, not the UTC one", () => {
    const late = new Date(2025, 2, 1, 23, 59, 59, 999);
    expect(dayKey(late)).toBe("2025-03-01");
    expect(dayKey(late.getTime() + 1)).toBe("2025-03-02");
    expect(startOfDay(late)).toBe(new Date(2025, 2, 1).getTime());
    expect(startOfNextDay(late)).toBe(new Date(2025, 2, 2).getTime());
  });

  it("makes daylight-saving days 23 and 25 hours long", () => {
    const old = process.env.TZ;
    process.env.TZ = "Europe/Berlin";
    try {
      const spring = new Date(2025, 2, 30, 12);
      const autumn = new Date(2025, 9, 26, 12);
      expect(startOfNextDay(spring) - startOfDay(spring)).toBe(23 * 3600_000);
      expect(startOfNextDay(autumn) - startOfDay(autumn)).toBe(25 * 3600_000);
    } finally {
      if (old === undefined) delete process.env.TZ;
      else process.env.TZ = old;
    }
  });

  it.each([
    ["a.md", true], ["A.MarkDown", true], ["notes.mdx", false], ["md", false], ["x.md/", false],
    ["dir/.md", false], ["dir/..md", true],
    // Every system call ends the name at the NUL: this is notes.txt.
    ["notes.txt\u0000.md", false],
  ])("%j is markdown: %s", (path, yes) => {
    expect(isMarkdownPath(path)).toBe(yes);
  });
});
