// Random documents and random inputs in every mode, through the window as the browser drives it:
// whatever is typed, erased, pasted, broken, commented, undone and redone, the file always reads
// back as what the window showed, every mark id has its entry in the review metadata, and no
// entry is left without its mark.

import fc from "fast-check";
import { afterEach, expect, test } from "vitest";
import { shownText } from "../review/shown";
import { done, HOME, openDoc } from "./fixture";
import { documents, faults, parseFile, perform, steps } from "./random_inputs";

afterEach(done);

const PATH = `${HOME}/notes/random.md`;

test("the file always reads back as the window showed it, with its metadata whole", async () => {
  await fc.assert(fc.asyncProperty(documents, steps, async (text, plan) => {
    const f = await openDoc({ [PATH]: text });
    try {
      const before = new Set(faults(text));
      for (const step of plan) await perform(f, step);
      // What the window shows now is what the file must say once it is written.
      const shown = shownText(f.win().tree!);
      await f.wait(f.win().settle());
      await f.pass(10);
      const written = f.file();
      if (f.win().writeError === null && f.win().endmatterOk) {
        expect(shownText(parseFile(written).tree)).toBe(shown);
      }
      expect(faults(written).filter((x) => !before.has(x))).toEqual([]);
    } finally {
      done();
    }
  }), { numRuns: Number(process.env["QUORVEL_DOC_RUNS"] ?? 120) });
}, 240_000);
