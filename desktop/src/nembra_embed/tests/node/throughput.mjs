// Throughput of the JavaScript tokenizer library, the peer of bench/tokenizer_bench.cpp.
//
//   node throughput.mjs <tokenizer.json> <text file> <warm|lines|cold|load> <seconds>
//
// warm: the whole text per call, repeated; lines: one call per line; cold: the first call of a
// fresh tokenizer; load: parsing the file and building the tokenizer. Prints one JSON line:
// {"mode": ..., "bytes_per_s": ..., "seconds_per_call": ..., "calls": ..., "tokens": ...}
import { readFileSync } from "node:fs";
import { Tokenizer } from "@huggingface/tokenizers";

const [file, textFile, mode, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg ?? 3);
const json = readFileSync(file, "utf8");
const text = readFileSync(textFile, "utf8");
const bytes = Buffer.byteLength(text);
const lines = text.split("\n").map((l) => l + "\n");
const make = () => new Tokenizer(JSON.parse(json), {});
const encode = (t, s) => t.encode(s, { add_special_tokens: false }).ids.length;

let calls = 0;
let tokens = 0;
let elapsed = 0;
let done = 0;
if (mode === "warm" || mode === "lines") {
  const t = make();
  const once = () => (mode === "warm" ? encode(t, text) : lines.reduce((n, l) => n + encode(t, l), 0));
  once();
  const start = performance.now();
  while ((elapsed = (performance.now() - start) / 1000) < seconds || calls === 0) {
    tokens = once();
    calls += 1;
    done += bytes;
  }
} else if (mode === "cold" || mode === "load") {
  const start = performance.now();
  for (let i = 0; i < 3 || (performance.now() - start) / 1000 < seconds; ++i) {
    const t0 = performance.now();
    const t = make();
    const t1 = performance.now();
    if (mode === "cold") tokens = encode(t, text);
    const t2 = performance.now();
    elapsed += (mode === "cold" ? t2 - t1 : t1 - t0) / 1000;
    calls += 1;
    done += mode === "cold" ? bytes : Buffer.byteLength(json);
  }
} else {
  console.error("mode must be warm, lines, cold or load");
  process.exit(2);
}
console.log(JSON.stringify({ mode, bytes_per_s: done / elapsed, seconds_per_call: elapsed / calls, calls, tokens }));
