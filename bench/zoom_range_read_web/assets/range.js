// The take read through the range command on our scheme (as the page bridge sends it) and through
// a plain fetch from the static server; timed in the page, figures sent back with the last call.
const bridge = window.webkit.messageHandlers.quillo;
const report = (out) => bridge.postMessage({ command: "bench_report", args: { text: JSON.stringify(out) } });

const params = new URLSearchParams(location.search);
const path = params.get("path");
const port = params.get("port");
const total = Number(params.get("bytes"));
const reps = Number(params.get("reps") || 3);
const chunk = 16 * 1024 * 1024;

async function readRange(file, offset, len) {
  const args = encodeURIComponent(JSON.stringify({ path: file, offset, len }));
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
  for (let at = 0; at < total; at += chunk) out.set(await readRange(path, at, Math.min(chunk, total - at)), at);
  return out;
}

async function call(command, args, body) {
  const res = await fetch(`/__bridge/${command}?args=${encodeURIComponent(JSON.stringify(args))}`, {
    method: "POST",
    body,
    cache: "no-store",
  });
  const answer = await res.json();
  if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
  return answer.value;
}

// An export written through the scheme (bytes as request bodies) reads back unchanged.
async function exportRoundTrip() {
  const chunk = new Uint8Array(3 * 1024 * 1024 + 7);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 7 + 3) & 0xff;
  const handle = await call("zoom_export_open", { filename: "bench-roundtrip.mp4" });
  await call("zoom_export_append", { handle, position: 0 }, chunk);
  await call("zoom_export_append", { handle, position: chunk.length }, chunk.subarray(0, 5));
  const done = (await call("zoom_export_finish", { handle }));
  if (done.size !== chunk.length + 5) throw new Error(`export size ${done.size}`);
  const back = await readRange(done.path, 0, done.size);
  for (let i = 0; i < back.length; i++) {
    const want = i < chunk.length ? chunk[i] : chunk[i - chunk.length];
    if (back[i] !== want) throw new Error(`export byte ${i} is ${back[i]}, not ${want}`);
  }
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
  await step("export round trip", exportRoundTrip);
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
