// The contract between the page and the backend, read from the page's own types
// (src/backend/types.ts): what every command answers (`CommandAnswers`) and what every event
// carries (`EventPayloads`), written as a JSON Schema that the tests of both sides check every
// answer and event against. Named types become definitions under `$defs`; a type alias with a
// `@pattern` tag in its comment adds that pattern to the text it names (Time, Day).
//
//   node scripts/contract.mjs [out.json]     writes the contract (or prints it)

import { writeFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const here = path.dirname(fileURLToPath(import.meta.url));
export const TYPES_FILE = path.resolve(here, "../src/backend/types.ts");

/** The contract as a JSON value: `commands` and `events` map names to schemas, `$defs` holds named types. */
export function buildContract(typesFile = TYPES_FILE) {
  const program = ts.createProgram([typesFile], { strict: true, noEmit: true, skipLibCheck: true });
  const checker = program.getTypeChecker();
  const source = program.getSourceFile(typesFile);
  if (!source) throw new Error(`cannot read ${typesFile}`);
  const problems = ts.getPreEmitDiagnostics(program, source);
  if (problems.length > 0) {
    throw new Error(ts.formatDiagnostics(problems, { getCanonicalFileName: (f) => f, getCurrentDirectory: () => here, getNewLine: () => "\n" }));
  }

  const declarations = new Map();
  for (const statement of source.statements) {
    if ((ts.isInterfaceDeclaration(statement) || ts.isTypeAliasDeclaration(statement)) && statement.name) {
      declarations.set(statement.name.text, statement);
    }
  }
  const defs = {};

  const fail = (node, text) => {
    const { line } = source.getLineAndCharacterOfPosition(node.getStart(source));
    throw new Error(`types.ts:${line + 1}: ${text}`);
  };

  /** The declaration in types.ts a type reference names, or null. */
  function ownDeclaration(node) {
    if (!ts.isTypeReferenceNode(node) || node.typeArguments || !ts.isIdentifier(node.typeName)) return null;
    const decl = declarations.get(node.typeName.text);
    return decl ?? null;
  }

  function ref(name) {
    if (!(name in defs)) {
      defs[name] = {}; // a placeholder while the definition is written, for types that name themselves
      const decl = declarations.get(name);
      const schema = ts.isInterfaceDeclaration(decl)
        ? objectSchema(checker.getDeclaredTypeOfSymbol(checker.getSymbolAtLocation(decl.name)))
        : schemaOf(checker.getTypeFromTypeNode(decl.type), decl.type);
      const pattern = ts.getJSDocTags(decl).find((t) => t.tagName.text === "pattern");
      if (pattern) {
        if (schema.type !== "string") fail(decl, `@pattern on ${name}, which is not text`);
        schema.pattern = ts.getTextOfJSDocComment(pattern.comment).trim();
      }
      defs[name] = schema;
    }
    return { $ref: `#/$defs/${name}` };
  }

  /** Merges the members of a union: texts into one enum, true and false into boolean. */
  function union(members) {
    const flat = members.flatMap((m) => (m.anyOf && Object.keys(m).length === 1 ? m.anyOf : [m]));
    const out = [];
    const texts = [];
    let sawTrue = false;
    let sawFalse = false;
    for (const m of flat) {
      if (typeof m.const === "string") texts.push(m.const);
      else if (m.const === true) sawTrue = true;
      else if (m.const === false) sawFalse = true;
      else if (m.enum) texts.push(...m.enum);
      else out.push(m);
    }
    if (sawTrue && sawFalse) out.push({ type: "boolean" });
    else if (sawTrue) out.push({ const: true });
    else if (sawFalse) out.push({ const: false });
    if (texts.length === 1) out.push({ const: texts[0] });
    else if (texts.length > 1) out.push({ enum: texts });
    return out.length === 1 ? out[0] : { anyOf: out };
  }

  const isUndefined = (type) => (type.flags & (ts.TypeFlags.Undefined | ts.TypeFlags.Void)) !== 0;

  /** The schema of a type, read from its syntax where it has some, so that named types keep their names. */
  function schemaOf(type, node) {
    while (node && ts.isParenthesizedTypeNode(node)) node = node.type;
    if (node) {
      const decl = ownDeclaration(node);
      if (decl) return ref(decl.name.text);
      if (ts.isArrayTypeNode(node)) return { type: "array", items: schemaOf(checker.getTypeFromTypeNode(node.elementType), node.elementType) };
      if (ts.isTupleTypeNode(node)) {
        const items = node.elements.map((e) => schemaOf(checker.getTypeFromTypeNode(e), e));
        return { type: "array", prefixItems: items, minItems: items.length, maxItems: items.length };
      }
      if (ts.isUnionTypeNode(node)) {
        return union(node.types.filter((m) => !isUndefined(checker.getTypeFromTypeNode(m))).map((m) => schemaOf(checker.getTypeFromTypeNode(m), m)));
      }
      if (ts.isTypeReferenceNode(node) && ts.isIdentifier(node.typeName) && node.typeName.text === "Record" && node.typeArguments?.length === 2) {
        const value = node.typeArguments[1];
        return { type: "object", additionalProperties: schemaOf(checker.getTypeFromTypeNode(value), value) };
      }
    }
    const f = type.flags;
    if (f & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) return {};
    if (f & ts.TypeFlags.StringLiteral) return { const: type.value };
    if (f & ts.TypeFlags.NumberLiteral) return { const: type.value };
    if (f & ts.TypeFlags.BooleanLiteral) return { const: type.intrinsicName === "true" };
    if (f & ts.TypeFlags.String) return { type: "string" };
    if (f & ts.TypeFlags.Number) return { type: "number" };
    if (f & ts.TypeFlags.Boolean) return { type: "boolean" };
    if (f & ts.TypeFlags.Null) return { type: "null" };
    if (type.isUnion()) return union(type.types.filter((t) => !isUndefined(t)).map((t) => schemaOf(t)));
    if (checker.isArrayType(type)) return { type: "array", items: schemaOf(checker.getTypeArguments(type)[0]) };
    if (checker.isTupleType(type)) {
      const items = checker.getTypeArguments(type).map((t) => schemaOf(t));
      return { type: "array", prefixItems: items, minItems: items.length, maxItems: items.length };
    }
    if (f & ts.TypeFlags.Object || type.isIntersection()) return objectSchema(type);
    throw new Error(`no schema for the type ${checker.typeToString(type)}`);
  }

  /** An object: its properties (each read from its own declaration) and what other keys may hold. */
  function objectSchema(type) {
    const properties = {};
    const required = [];
    for (const prop of checker.getPropertiesOfType(type)) {
      const decl = prop.valueDeclaration ?? prop.declarations?.[0];
      const propType = checker.getTypeOfSymbol(prop);
      properties[prop.name] = schemaOf(propType, decl && ts.isPropertySignature(decl) ? decl.type : undefined);
      if (!(prop.flags & ts.SymbolFlags.Optional)) required.push(prop.name);
    }
    const index = checker.getIndexInfosOfType(type).find((i) => i.keyType.flags & ts.TypeFlags.String);
    const schema = { type: "object", properties };
    if (required.length > 0) schema.required = required;
    schema.additionalProperties = index ? schemaOf(index.type, index.declaration?.type) : false;
    return schema;
  }

  /** The members of one of the two table interfaces, by name. */
  function table(name) {
    const decl = declarations.get(name);
    if (!decl || !ts.isInterfaceDeclaration(decl)) throw new Error(`types.ts declares no interface ${name}`);
    const out = {};
    for (const member of decl.members) {
      if (!ts.isPropertySignature(member) || !member.type) fail(member, `${name} holds only named entries`);
      const key = ts.isStringLiteral(member.name) ? member.name.text : member.name.getText(source);
      out[key] = schemaOf(checker.getTypeFromTypeNode(member.type), member.type);
    }
    return out;
  }

  const commands = table("CommandAnswers");
  const events = table("EventPayloads");
  const sorted = Object.fromEntries(Object.entries(defs).sort(([a], [b]) => a.localeCompare(b)));
  return {
    about: "Generated from frontend/src/backend/types.ts by frontend/scripts/contract.mjs; do not edit.",
    commands,
    events,
    $defs: sorted,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = `${JSON.stringify(buildContract(), null, 1)}\n`;
  const out = process.argv[2];
  if (out) writeFileSync(out, text);
  else process.stdout.write(text);
}
