// The timed part of bench/redaction.mjs, bundled with both redaction chains so that the same code
// runs in the page and in the worker that holds the previous chain.
import { redactDebugText } from "../web/src/lib/redact.ts";
import { redactPrevious } from "../web/src/testing/redactPrevious.ts";

const LENGTH = 24_000;
const fill = (piece: string) => piece.repeat(Math.ceil(LENGTH / piece.length)).slice(0, LENGTH);

// Texts of the longest message a log entry keeps, made of what the rules backtrack on.
export const INPUTS: Record<string, string> = {
  "affixed name with dashes": fill(`secret_${"-".repeat(50)}`),
  "dashes only": fill("-"),
  "option hyphens before names": fill("--secret_-"),
  "repeated name": fill("token"),
  "repeated name and dot": fill("code."),
  "names with spaces inside": fill("access key"),
  "quoted names, open values": fill('"token":"'),
  "mixed quotes": fill(`password="x' token='y" `),
  "share links": fill("share_url"),
  "private-key members": fill("private_key: "),
  "begin markers without an end": fill("-----BEGIN PRIVATE KEY-----"),
  "address characters": fill("a.b@c"),
  "one long word": fill("x"),
  "log lines": fill('info app.ready {"accessKey":"qk_live_0123","n":1} --api-key=abc https://u:p@h/x?sig=1 '),
};

export const chains = { current: redactDebugText, previous: redactPrevious };

// Median and best of `runs` timings of `chain` on `text`, in milliseconds.
export function time(chain: keyof typeof chains, text: string, runs: number): { median: number; best: number } {
  const redact = chains[chain];
  const times: number[] = [];
  for (let r = 0; r < runs; r++) {
    const start = performance.now();
    redact(text);
    times.push(performance.now() - start);
  }
  times.sort((a, b) => a - b);
  return { median: times[Math.floor(times.length / 2)] as number, best: times[0] as number };
}

export function sameOutput(text: string): boolean {
  return redactDebugText(text) === redactPrevious(text);
}
