// The take read through the range command on our scheme (as the page bridge sends it) and through
// a plain fetch from the static server; timed in the page, figures sent back with the last call.
const bridge = window.webkit.messageHandlers.quillo;
const report = (out) => bridge.postMessage({ command: "bench_report", args: { text: JSON.stringify(out) } });

const params = new URLSearchParams(location.search);
const path = params.get("path");
const port = params.get("port");
const total = Number(params.get("bytes"));
const reps = Number(params.get("reps") || 3);
const piece = 16 * 1024 * 1024;

async function readRange(offset, len) {
  const args = encodeURIComponent(JSON.stringify({ path, offset, len }));
  const res = await fetch(`/__bridge/zoom_read_range?args=${args}`, { method: "POST", cache: "no-store" });
  if (!(res.headers.get("Content-Type") || "").startsWith("application/octet-stream")) {
    const text = await res.text();
    throw new Error(`${res.status} ${res.headers.get("Content-Type")}: ${text.slice(0, 200)}`);
  }
  return new Uint8Array(await res.arrayBuffer());
}

// Into one buffer of the take's size, as the editor assembles it.
async function viaRangeCommand() {
  const out = new Uint8Array(total);
  for (let at = 0; at < total; at += piece) out.set(await readRange(at, Math.min(piece, total - at)), at);
  return out;
}

async function viaStaticServer() {
  const res = await fetch(`http://127.0.0.1:${port}/segment_000.m4s`, { cache: "no-store" });
  return new Uint8Array(await res.arrayBuffer());
}

function check(bytes) {
  if (bytes.length !== total) throw new Error(`read ${bytes.length} of ${total} bytes`);
  for (const i of [0, 1, 12345, total - 1]) {
    const want = ((i % (1 << 20)) * 31 + Math.floor(i / (1 << 20))) & 0xff;
    if (bytes[i] !== want) throw new Error(`byte ${i} is ${bytes[i]}, not ${want}`);
  }
}

async function best(fn) {
  let fastest = Infinity;
  for (let i = 0; i < reps; i++) {
    const t0 = performance.now();
    check(await fn());
    fastest = Math.min(fastest, performance.now() - t0);
  }
  return fastest;
}

async function main() {
  const mb = total / 1e6;
  // One warm-up each, then alternating measured runs.
  const step = async (name, fn) => {
    try {
      return await fn();
    } catch (e) {
      throw new Error(`${name}: ${e && e.message ? e.message : e}`);
    }
  };
  await step("static server", async () => check(await viaStaticServer()));
  await step("range command", async () => check(await viaRangeCommand()));
  const peerMs = await best(viaStaticServer);
  const rangeMs = await best(viaRangeCommand);
  await report({
    bytes: total,
    reps,
    range_command_mb_s: +(mb / (rangeMs / 1000)).toFixed(1),
    static_fetch_mb_s: +(mb / (peerMs / 1000)).toFixed(1),
    ratio_range_vs_static: +(peerMs / rangeMs).toFixed(3),
  });
}
main().catch((e) => report({ failed: String(e && e.message ? e.message : e) }));
