import { afterEach, expect, test } from "vitest";
import { caretAt, done, HOME, openDoc, type } from "./fixture";

afterEach(done);

test("typing a suggestion writes it a second after the last key", async () => {
  const f = await openDoc({ [`${HOME}/plan.md`]: "# Plan\n\nShip it.\n" });
  expect(f.body().textContent).toContain("Ship it.");
  caretAt(f.body(), "it.", 0);
  type(f.body(), "now ");
  await f.pass(900);
  expect(f.file()).toBe("# Plan\n\nShip it.\n");
  await f.pass(200);
  expect(f.file()).toMatch(/^# Plan\n\nShip \{\+\+now \+\+\}\{#s1\}it\.\n\n---\nsuggestions:\n  s1:\n    by: You\n    at: .+Z\n$/);
});
