// Checks answers and events against the contract that scripts/contract.mjs derives from
// types.ts, and against the table of calls (tests/fixtures/command_outcomes.json): a command or an
// event the table has no row for fails too, so a new one cannot go unchecked. The backend's tests
// run the same rules in C++ (tests/support/page_contract.cpp).

export interface Schema {
  $ref?: string;
  type?: "string" | "number" | "boolean" | "null" | "array" | "object";
  const?: unknown;
  enum?: unknown[];
  pattern?: string;
  anyOf?: Schema[];
  items?: Schema;
  prefixItems?: Schema[];
  minItems?: number;
  maxItems?: number;
  properties?: Record<string, Schema>;
  required?: string[];
  additionalProperties?: Schema | boolean;
}

export interface Contract {
  commands: Record<string, Schema>;
  events: Record<string, Schema>;
  $defs: Record<string, Schema>;
}

/** The names the table of calls has rows for. */
export interface Covered {
  commands: readonly string[];
  events: readonly string[];
}

/** What the table of calls (command_outcomes.json) covers: commands with a row, events a row or the event list names. */
export function coveredBy(table: {
  rows: { cmd: string; pending?: string; err?: string; events?: { event: string }[] }[];
  events?: Record<string, unknown>;
}): Covered {
  const commands = new Set<string>();
  const events = new Set<string>(Object.keys(table.events ?? {}));
  for (const row of table.rows) {
    if (row.pending === undefined) commands.add(row.cmd);
    for (const e of row.events ?? []) events.add(e.event);
  }
  return { commands: [...commands], events: [...events] };
}

/**
 * The fake backend's watcher (watchWire) that checks every answer and event as the page would
 * receive it, as JSON carries it, and tells `report` what broke the contract.
 */
export function contractWatcher(check: ContractCheck, report: (why: string) => void) {
  const wire = (v: unknown) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const seen = (why: string | null) => {
    if (why) report(why);
  };
  return {
    answer: (cmd: string, value: unknown) => seen(check.answer(cmd, wire(value))),
    event: (name: string, payload: unknown) => seen(check.event(name, wire(payload))),
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function kindOf(v: unknown): string {
  if (v === null) return "null";
  if (Array.isArray(v)) return "a list";
  if (typeof v === "object") return "an object";
  return `${typeof v === "string" ? "the text" : typeof v === "number" ? "the number" : "the value"} ${JSON.stringify(v)}`;
}

export class ContractCheck {
  private readonly commands: Set<string> | null;
  private readonly events: Set<string> | null;
  private readonly patterns = new Map<string, RegExp>();

  /** Without `covered`, only the shapes are checked. */
  constructor(private readonly contract: Contract, covered?: Covered) {
    this.commands = covered ? new Set(covered.commands) : null;
    this.events = covered ? new Set(covered.events) : null;
  }

  /** Why the command's answer breaks the contract, or null when it keeps it. */
  answer(cmd: string, value: unknown): string | null {
    const schema = this.contract.commands[cmd];
    if (!schema) return `${cmd}: no command of that name in CommandAnswers (types.ts)`;
    if (this.commands && !cmd.startsWith("plugin:") && !this.commands.has(cmd)) {
      return `${cmd}: no row in tests/fixtures/command_outcomes.json`;
    }
    const why = this.check(schema, value, "$");
    return why && `${cmd} answered ${why}`;
  }

  /** Why the event's payload breaks the contract, or null when it keeps it. */
  event(name: string, payload: unknown): string | null {
    const schema = this.contract.events[name];
    if (!schema) return `${name}: no event of that name in EventPayloads (types.ts)`;
    if (this.events && !this.events.has(name)) return `${name}: no row in tests/fixtures/command_outcomes.json`;
    const why = this.check(schema, payload, "$");
    return why && `${name} carried ${why}`;
  }

  private resolve(schema: Schema): [Schema, string | null] {
    let name: string | null = null;
    while (schema.$ref) {
      name = schema.$ref.replace("#/$defs/", "");
      schema = this.contract.$defs[name]!;
    }
    return [schema, name];
  }

  /** A short name of what a schema asks for, for messages. */
  private describe(schema: Schema): string {
    const [s, name] = this.resolve(schema);
    if (name) return name;
    if (s.const !== undefined) return JSON.stringify(s.const);
    if (s.enum) return s.enum.map((e) => JSON.stringify(e)).join(" | ");
    if (s.anyOf) return s.anyOf.map((a) => this.describe(a)).join(" | ");
    if (s.type === "array") return "a list";
    if (s.type === "object") return "an object";
    return s.type ?? "anything";
  }

  private check(schema: Schema, v: unknown, at: string): string | null {
    const [s, name] = this.resolve(schema);
    const wrong = () => `${at}: ${kindOf(v)}, not ${name ?? this.describe(s)}`;
    if (s.anyOf) {
      const misses: string[] = [];
      for (const option of s.anyOf) {
        const why = this.check(option, v, at);
        if (!why) return null;
        // A tagged record names its branch: report why that branch failed.
        const [o] = this.resolve(option);
        if (isObject(v) && o.properties && Object.entries(o.properties).some(([k, p]) => p.const !== undefined && v[k] === p.const)) {
          return why;
        }
        misses.push(why);
      }
      return misses.length === 1 ? misses[0]! : wrong();
    }
    if (s.const !== undefined) return v === s.const ? null : wrong();
    if (s.enum) return s.enum.includes(v) ? null : wrong();
    switch (s.type) {
      case undefined:
        return null;
      case "null":
        return v === null ? null : wrong();
      case "boolean":
        return typeof v === "boolean" ? null : wrong();
      case "number":
        return typeof v === "number" && Number.isFinite(v) ? null : wrong();
      case "string": {
        if (typeof v !== "string") return wrong();
        if (!s.pattern) return null;
        let re = this.patterns.get(s.pattern);
        if (!re) this.patterns.set(s.pattern, (re = new RegExp(s.pattern, "u")));
        return re.test(v) ? null : wrong();
      }
      case "array": {
        if (!Array.isArray(v)) return wrong();
        if (s.minItems !== undefined && v.length < s.minItems) return `${at}: ${v.length} items, not at least ${s.minItems}`;
        if (s.maxItems !== undefined && v.length > s.maxItems) return `${at}: ${v.length} items, not at most ${s.maxItems}`;
        for (let i = 0; i < v.length; i++) {
          const item = s.prefixItems?.[i] ?? s.items;
          const why = item ? this.check(item, v[i], `${at}[${i}]`) : null;
          if (why) return why;
        }
        return null;
      }
      case "object": {
        if (!isObject(v)) return wrong();
        for (const key of s.required ?? []) {
          if (!(key in v)) return `${at}.${key} is missing${name ? ` from ${name}` : ""}`;
        }
        for (const [key, value] of Object.entries(v)) {
          const property = s.properties?.[key];
          if (property) {
            const why = this.check(property, value, `${at}.${key}`);
            if (why) return why;
          } else if (s.additionalProperties === false) {
            return `${at}.${key} is not a key of ${name ?? "the record"}`;
          } else if (s.additionalProperties !== undefined && s.additionalProperties !== true) {
            const why = this.check(s.additionalProperties, value, `${at}.${key}`);
            if (why) return why;
          }
        }
        return null;
      }
    }
  }
}
