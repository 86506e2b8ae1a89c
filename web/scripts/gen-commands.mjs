#!/usr/bin/env node
// Writes src/shell/generated/commands.ts from the native command table.
//
//   node scripts/gen-commands.mjs --table-program <quillo-command-table> [--check]
//   node scripts/gen-commands.mjs --table <table.json> [--check]
//
// With --check nothing is written: the run fails when the committed file differs from what the
// table gives (the build's test runs it this way).
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const target = join(here, "..", "src", "shell", "generated", "commands.ts");

function parseArgs(argv) {
  const out = { check: false, table: null, program: null };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === "--check") out.check = true;
    else if (a === "--table") out.table = argv[++i];
    else if (a === "--table-program") out.program = argv[++i];
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.table && !out.program) throw new Error("give --table <file> or --table-program <program>");
  return out;
}

const camel = (snake) => snake.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

const primitive = {
  string: "string",
  boolean: "boolean",
  u32: "number",
  u64: "number",
  f64: "number",
  "string[]": "string[]",
  bytes: "Uint8Array",
  any: "JsonValue",
  null: "null",
};

function tsType(text, records, arg = false) {
  // Bytes go out as a Uint8Array (an array of numbers is taken too) and come back as one.
  if (arg && text === "bytes") return "Uint8Array | number[]";
  return text
    .split("|")
    .map((part) => {
      const list = part.endsWith("[]") && !(part in primitive);
      const base = list ? part.slice(0, -2) : part;
      let t = primitive[base];
      if (!t) {
        records.add(base);
        t = base;
      }
      return list ? `${t}[]` : t;
    })
    .join(" | ");
}

// A record described by the table: literals, primitives, references by name, unions and objects.
function describedType(type, indent = "") {
  if ("literal" in type) return JSON.stringify(type.literal);
  if ("primitive" in type) return primitive[type.primitive];
  if ("ref" in type) return type.ref;
  if ("object" in type) return `{ ${type.object.map((f) => `${f.key}: ${describedType(f.type)}`).join("; ")} }`;
  if ("union" in type) {
    const parts = type.union.map((t) => describedType(t));
    // A union of objects takes one line per shape.
    if (type.union.some((t) => "object" in t)) return parts.map((p) => `\n${indent}  | ${p}`).join("");
    return parts.join(" | ");
  }
  throw new Error(`unknown type description ${JSON.stringify(type)}`);
}

function generate(table) {
  const records = new Set();
  const methods = [];
  const names = [];
  for (const row of table.commands) {
    names.push(row.name);
    const method = camel(row.name);
    // Trailing optional arguments may be left out; earlier ones take null.
    let lastRequired = -1;
    row.args.forEach((a, i) => {
      if (!a.optional) lastRequired = i;
    });
    const params = row.args.map((a, i) => {
      const t = tsType(a.type, records, true);
      if (!a.optional) return `${a.key}: ${t}`;
      return i > lastRequired ? `${a.key}?: ${t} | null` : `${a.key}: ${t} | null`;
    });
    const argObject = row.args.length ? `{ ${row.args.map((a) => a.key).join(", ")} }` : "{}";
    const ok = tsType(row.result, records);
    const err = row.error === "string" ? "string" : tsType(row.error, records);
    const call = `invoke<${ok}>(${JSON.stringify(row.name)}, ${argObject})`;
    let body;
    if (row.answer === "value") {
      body =
        row.result === "null"
          ? `async ${method}(${params.join(", ")}): Promise<void> {\n    await ${call};\n  }`
          : `${method}(${params.join(", ")}): Promise<${ok}> {\n    return ${call};\n  }`;
    } else {
      body = `${method}(${params.join(", ")}): Promise<CommandResult<${ok}, ${err}>> {\n    return wrapResult<${ok}, ${err}>(${call});\n  }`;
    }
    const mode = `${row.mode}, ${row.owner}`;
    methods.push(`  /** \`${row.name}\` (${mode}) */\n  ${body},`);
  }
  const described = table.types ?? [];
  const describedNames = new Set(described.map((t) => t.name));
  const recordLines = [...records]
    .filter((r) => !describedNames.has(r))
    .sort()
    .map((r) => `export type ${r} = JsonValue;`)
    .join("\n");
  const describedLines = described
    .map((t) => {
      const text = describedType(t.type);
      return `export type ${t.name} =${text.startsWith("\n") ? "" : " "}${text};`;
    })
    .join("\n");
  const eventLines = table.typedEvents
    .map((e) => `  ${camel(e.event.replace(/-/g, "_"))}: typedEvent<${e.type}>(${JSON.stringify(e.event)}),`)
    .join("\n");
  const eventTypes = table.typedEvents
    .filter((e) => !records.has(e.type) && !describedNames.has(e.type))
    .map((e) => `export type ${e.type} = JsonValue;`)
    .join("\n");
  return `// Generated from the native command table by scripts/gen-commands.mjs; do not edit.
// Regenerate: node scripts/gen-commands.mjs --table-program <build>/desktop/quillo-command-table
import { invoke, wrapResult, type CommandResult, type JsonValue } from "../bridge";
import { typedEvent } from "../events";

// Records the table describes.
${describedLines}

// Records are defined by their owners; until then they travel as plain JSON.
${recordLines}
${eventTypes}

export const commandNames = [
${names.map((n) => `  ${JSON.stringify(n)},`).join("\n")}
] as const;
export type CommandName = (typeof commandNames)[number];

export const commands = {
${methods.join("\n")}
};

export const events = {
${eventLines}
};
`;
}

const opts = parseArgs(process.argv.slice(2));
const json = opts.program
  ? execFileSync(opts.program, [], { encoding: "utf8", maxBuffer: 64 << 20 })
  : readFileSync(opts.table, "utf8");
const text = generate(JSON.parse(json));
if (opts.check) {
  let current = "";
  try {
    current = readFileSync(target, "utf8");
  } catch {
    current = "";
  }
  if (current !== text) {
    console.error(
      `${target} does not match the native command table; regenerate it with\n  node web/scripts/gen-commands.mjs --table-program <build>/desktop/quillo-command-table`,
    );
    process.exit(1);
  }
  console.log(`generated bindings match the table (${text.length} bytes)`);
} else {
  writeFileSync(target, text);
  console.log(`wrote ${target}`);
}
