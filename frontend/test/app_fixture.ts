// A page container over the fake backend, for tests of the models as they work together.

import { configure } from "mobx";
import { createBackend } from "../src/backend/backend";
import { createBackendEvents } from "../src/backend/events";
import { FakeBackend, type FakeOptions } from "../src/backend/fake/fake_backend";
import type { TranscriptLine } from "../src/backend/types";
import { createAppContainer, type AppOptions } from "../src/core/app_container";
import { dayKey, localIso } from "../src/core/helpers";
import type { ServiceContainer } from "../src/core/container";

configure({ enforceActions: "observed" });

/** Lets the fake answer everything that is waiting (it answers on later tasks). */
export async function settle(rounds = 6): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}

export interface AppFixture {
  fake: FakeBackend;
  c: ServiceContainer;
  get<T>(key: string): T;
}

export async function startApp(options: FakeOptions = {}, app: AppOptions = {}): Promise<AppFixture> {
  const fake = new FakeBackend(options);
  const c = createAppContainer(createBackend(fake), createBackendEvents(fake), { dayWatch: false, ...app });
  await c.start();
  await settle();
  return { fake, c, get: <T>(key: string) => c.get<T>(key) };
}

/** A local RFC 3339 time on a day, seconds after its midnight. */
export function at(day: string, sec: number): string {
  const [y, m, d] = day.split("-").map(Number);
  return localIso(new Date(y!, m! - 1, d!, 0, 0, sec));
}

export function dayLines(day: string, starts: number[], text = (i: number) => `line ${i}`): TranscriptLine[] {
  return starts.map((s, i) => ({ t: at(day, s), d: 1000, text: text(i) }));
}

export function localDay(offset = 0, from = new Date()): string {
  return dayKey(new Date(from.getFullYear(), from.getMonth(), from.getDate() + offset));
}
