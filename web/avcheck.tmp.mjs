import { Input, MP4, BufferSource, EncodedPacketSink, Output, Mp4OutputFormat, BufferTarget, EncodedAudioPacketSource, EncodedVideoPacketSource } from "mediabunny";
import fs from "node:fs";
const base = "/tmp/keeprun/home/.local/share/Quillo/Recordings/rec_benchbenchbenchbe/segments/";
function open(s) {
  const dir = base + s + "/";
  const segs = fs.readdirSync(dir).filter(f => f.endsWith(".m4s")).sort();
  const initInput = new Input({ formats: [MP4], source: new BufferSource(fs.readFileSync(dir + "init.mp4")) });
  return new Input({ formats: [MP4], source: new BufferSource(Buffer.concat(segs.map(f => fs.readFileSync(dir + f)))), initInput });
}
const at = await open("audio").getPrimaryAudioTrack();
const vt = await open("video").getPrimaryVideoTrack();
const acfg = await at.getDecoderConfig(), vcfg = await vt.getDecoderConfig();
const out = new Output({ format: new Mp4OutputFormat({ fastStart: "fragmented" }), target: new BufferTarget() });
const vs = new EncodedVideoPacketSource("avc"); out.addVideoTrack(vs, { frameRate: 30 });
const as = new EncodedAudioPacketSource("aac"); out.addAudioTrack(as);
await out.start();
const vit = new EncodedPacketSink(vt).packets(); const ait = new EncodedPacketSink(at).packets();
let pending = null, aseq = 0, vseq = 0, done = false, k = 0;
const lag = Number(process.argv[2] ?? 0);
const vq = [];
const pump = async (until) => { while (!done) {
    if (!pending) { const r = await ait.next(); if (r.done) { done = true; break; } pending = r.value; }
    const ts = pending.timestamp - 0.066;
    if (ts < 0) { pending = null; continue; }
    if (ts > until) break;
    await as.add(pending.clone({ timestamp: ts, sequenceNumber: aseq }), aseq === 0 ? { decoderConfig: acfg } : undefined); aseq++; pending = null;
  } };
for await (const p of vit) {
  vq.push(p); k++;
  if (vq.length > lag) { const q = vq.shift(); await vs.add(q.clone({ timestamp: q.timestamp - 0.066, sequenceNumber: vseq }), vseq === 0 ? { decoderConfig: vcfg } : undefined); vseq++; }
  await pump(k / 30);
}
for (const q of vq) { await vs.add(q.clone({ timestamp: q.timestamp - 0.066, sequenceNumber: vseq }), vseq === 0 ? { decoderConfig: vcfg } : undefined); vseq++; }
await pump(Infinity);
await out.finalize();
fs.writeFileSync("/tmp/avcheck.mp4", new Uint8Array(out.target.buffer));
