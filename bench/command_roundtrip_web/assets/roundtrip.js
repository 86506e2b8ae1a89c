// Round trips through the page's command channel, timed in the page; the figures go back to the
// program with the last call.
const bridge = window.webkit.messageHandlers.quillo;
const call = async (command, args = {}) => {
  const a = await bridge.postMessage({ command, args });
  if (!a.ok) throw a.error;
  return a.value;
};
const callEither = async (command, args = {}) => bridge.postMessage({ command, args });

const params = new URLSearchParams(location.search);
const trips = Number(params.get("trips") || 500);
const mib = Number(params.get("mib") || 16);
const reps = Number(params.get("reps") || 3);
const len = mib * 1024 * 1024;

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}
async function timeOnce(fn) {
  const t0 = performance.now();
  await fn();
  return performance.now() - t0;
}
async function perTrip(fn) {
  for (let i = 0; i < 20; i++) await fn();
  const t0 = performance.now();
  for (let i = 0; i < trips; i++) await fn();
  return (performance.now() - t0) / trips;
}
async function repeat(fn) {
  const xs = [];
  for (let i = 0; i < reps; i++) xs.push(await timeOnce(fn));
  return median(xs);
}

function toBase64(bytes) {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(s);
}
function fromBase64(text) {
  const s = atob(text);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

async function main() {
  const out = { trips, mib, reps };
  out.bare_noop_ms = await perTrip(() => call("bench_noop"));
  out.table_command_ms = await perTrip(() => callEither("claim_app_control_request"));
  const bytes = new Uint8Array(len);
  for (let i = 0; i < len; i++) bytes[i] = i * 31;
  out.json_array_out_ms = await repeat(async () => {
    const v = await call("bench_bytes_out", { len });
    if (v.length !== len) throw new Error("short");
    Uint8Array.from(v);
  });
  out.json_array_in_ms = await repeat(async () => {
    const n = await call("bench_bytes_in", { bytes: Array.from(bytes) });
    if (n !== len) throw new Error("short");
  });
  out.base64_out_ms = await repeat(async () => {
    const v = fromBase64(await call("bench_b64_out", { len }));
    if (v.length !== len) throw new Error("short");
  });
  out.base64_in_ms = await repeat(async () => {
    const n = await call("bench_b64_in", { data: toBase64(bytes) });
    if (n !== len) throw new Error("short");
  });
  await call("bench_report", { text: JSON.stringify(out) });
}
main().catch((e) => call("bench_report", { text: JSON.stringify({ failed: String(e && e.message ? e.message : e) }) }));
