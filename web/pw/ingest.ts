// The crash-report ingest fake (tests/support) as a child process: its DSN, and every envelope it
// got, parsed from its output lines.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";
import { INGEST_FAKE } from "./paths";

export interface EnvelopeItem {
  type: string;
  header: Record<string, unknown>;
  payload: unknown;
}
export interface Envelope {
  project: string;
  publicKey: string;
  header: Record<string, unknown>;
  items: EnvelopeItem[];
  body: string;
}

export interface Ingest {
  dsn: string;
  envelopes: Envelope[];
  // Resolves once an envelope matching the test arrived; rejects after the limit.
  waitFor(test: (e: Envelope) => boolean, limitMs?: number): Promise<Envelope>;
  stop(): Promise<void>;
}

export async function startIngest(): Promise<Ingest> {
  if (!existsSync(INGEST_FAKE)) {
    throw new Error(`${INGEST_FAKE} is not built (ninja -C <build> quillo-crash-ingest-fake)`);
  }
  const child: ChildProcess = spawn(INGEST_FAKE, [], { stdio: ["pipe", "pipe", "inherit"] });
  const envelopes: Envelope[] = [];
  const waiters = new Set<() => void>();
  const lines = createInterface({ input: child.stdout! });
  const dsn = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("the ingest fake did not start")), 5000);
    lines.once("line", (first) => {
      clearTimeout(timer);
      resolve((JSON.parse(first) as { dsn: string }).dsn);
    });
  });
  lines.on("line", (line) => {
    envelopes.push(JSON.parse(line) as Envelope);
    for (const w of waiters) w();
  });
  return {
    dsn,
    envelopes,
    waitFor(test, limitMs = 10_000) {
      return new Promise((resolve, reject) => {
        const check = () => {
          const found = envelopes.find(test);
          if (!found) return;
          waiters.delete(check);
          clearTimeout(timer);
          resolve(found);
        };
        const timer = setTimeout(() => {
          waiters.delete(check);
          reject(new Error(`no matching envelope within ${limitMs} ms (${envelopes.length} received)`));
        }, limitMs);
        waiters.add(check);
        check();
      });
    },
    async stop() {
      child.stdin?.end();
      await new Promise<void>((r) => (child.exitCode !== null ? r() : child.once("exit", () => r())));
    },
  };
}

export function eventsOf(envelopes: Envelope[]): Array<Record<string, unknown>> {
  return envelopes.flatMap((e) => e.items.filter((i) => i.type === "event").map((i) => i.payload as Record<string, unknown>));
}
