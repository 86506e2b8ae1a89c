import { BufferTarget, EncodedPacket, EncodedVideoPacketSource, Mp4OutputFormat, Output } from "mediabunny";
import { beforeAll, describe, expect, it } from "vitest";
import { EditAutosave } from "./editAutosave";
import { defaultEffectSettings, serializeEditDocument } from "./editDocument";
import { openTake } from "./openTake";
import { parsePointerTrack } from "./pointerTrack";
import {
  AUDIO_INCOMPLETE_WARNING,
  AUDIO_UNREADABLE_WARNING,
  byteSource,
  CAPTURE_PROBLEM_WARNING,
  checkManifest,
  loadTake,
  MANIFEST_INCOMPLETE,
  POINTER_WARNING,
  readJsonFile,
  segmentKey,
  type TakeFiles,
  type ZoomRecording,
  type ZoomRecordingSegment,
} from "./takeLoader";

const TAKE = "/data/Recordings/take-1";

// Files in memory, read through the same calls as the zoom bridge; every read is recorded.
function memoryFiles(content: Record<string, Uint8Array | string>) {
  const bytes = new Map(Object.entries(content).map(([p, c]) => [p, typeof c === "string" ? new TextEncoder().encode(c) : c]));
  const reads: [string, number, number][] = [];
  const files: TakeFiles = {
    fileSize: async (path) => bytes.get(path)?.length ?? null,
    readRange: async (path, offset, len) => {
      reads.push([path, offset, len]);
      const b = bytes.get(path);
      if (!b) throw new Error(`Could not open ${path}: No such file or directory`);
      return b.slice(offset, offset + len);
    },
  };
  return { files, reads, bytes };
}

const seg = (relativePath: string, size = 10): ZoomRecordingSegment => ({ relativePath, path: `${TAKE}/${relativePath}`, size });
const videoFiles = (n: number) => [seg("segments/video/init.mp4"), ...Array.from({ length: n }, (_, i) => seg(segmentKey("video", i)))];
const audioFiles = (n: number) => [seg("segments/audio/init.mp4"), ...Array.from({ length: n }, (_, i) => seg(segmentKey("audio", i)))];
const recording = (videoSegments = videoFiles(3), audioSegments: ZoomRecordingSegment[] = [], hasManifest = true): ZoomRecording => ({
  id: "take-1",
  path: TAKE,
  modifiedMs: 0,
  videoSegmentCount: videoSegments.length - 1,
  hasVideoInit: true,
  hasManifest,
  videoSegments,
  audioSegments,
});
const entries = (stream: string, n: number) => Array.from({ length: n }, (_, i) => ({ index: i, key: segmentKey(stream, i), duration: 1 }));
const manifest = (fields: Record<string, unknown> = {}) => ({
  manifestVersion: 1,
  state: "complete",
  video: { hasAudio: false },
  segments: entries("video", 3),
  notes: [],
  ...fields,
});

describe("reading JSON files", () => {
  it("reads a file in 16 MiB pieces", async () => {
    const big = `{"a":"${"x".repeat(16_777_216)}"}`;
    const { files, reads } = memoryFiles({ "/f.json": big });
    const value = (await readJsonFile(files, "/f.json")) as { a: string };
    expect(value.a).toHaveLength(16_777_216);
    expect(reads).toEqual([
      ["/f.json", 0, 16_777_216],
      ["/f.json", 16_777_216, big.length - 16_777_216],
    ]);
  });

  it.each([
    ["an absent file", {}, null],
    ["an empty file", { "/f.json": "" }, "/f.json has an invalid JSON file size."],
    ["text that is not JSON", { "/f.json": "{nope" }, /^\/f\.json is not valid JSON: /],
    ["bytes that are not UTF-8", { "/f.json": new Uint8Array([0x22, 0xff, 0x22]) }, /^\/f\.json is not valid JSON: /],
  ])("%s", async (_name, content, outcome) => {
    const { files } = memoryFiles(content);
    const read = readJsonFile(files, "/f.json");
    if (outcome === null) await expect(read).resolves.toBeNull();
    else await expect(read).rejects.toThrow(outcome);
  });

  it("refuses files above 32 MiB and short reads", async () => {
    const huge: TakeFiles = { fileSize: async () => 33_554_433, readRange: async () => new Uint8Array() };
    await expect(readJsonFile(huge, "/f.json")).rejects.toThrow("/f.json has an invalid JSON file size.");
    const short: TakeFiles = { fileSize: async () => 10, readRange: async () => new Uint8Array(4) };
    await expect(readJsonFile(short, "/f.json")).rejects.toThrow("/f.json could not be read completely.");
  });
});

describe("a byte source over segment files", () => {
  const { files, reads } = memoryFiles({ "/a": "0123", "/b": "45", "/c": "6789" });
  const source = byteSource(files, [
    { path: "/a", size: 4 },
    { path: "/b", size: 2 },
    { path: "/c", size: 4 },
  ]);
  const text = async (start: number, end: number) => new TextDecoder().decode(await source.read(start, end));

  it.each([
    [0, 4, "0123", [["/a", 0, 4]]],
    [2, 5, "234", [["/a", 2, 2], ["/b", 0, 1]]],
    [3, 7, "3456", [["/a", 3, 1], ["/b", 0, 2], ["/c", 0, 1]]],
    [4, 6, "45", [["/b", 0, 2]]],
    [9, 10, "9", [["/c", 3, 1]]],
  ])("reads %d..%d across files", async (start, end, expected, expectedReads) => {
    reads.length = 0;
    expect(source.size).toBe(10);
    expect(await text(start, end)).toBe(expected);
    expect(reads).toEqual(expectedReads);
  });
});

describe("the manifest check", () => {
  it.each([
    ["a take still recording", manifest({ state: "recording" }), MANIFEST_INCOMPLETE],
    ["another manifest version", manifest({ manifestVersion: 2 }), MANIFEST_INCOMPLETE],
    ["no hasAudio flag", manifest({ video: {} }), MANIFEST_INCOMPLETE],
    ["not an object", [1], MANIFEST_INCOMPLETE],
    ["no segments", manifest({ segments: [] }), "The recording index has no video segments."],
    ["an entry naming the next segment", manifest({ segments: [...entries("video", 2), { index: 2, key: segmentKey("video", 3) }] }), "The recording index refers to a missing or invalid video segment."],
    ["an entry with the wrong index", manifest({ segments: [{ index: 1, key: segmentKey("video", 0) }] }), "The recording index refers to a missing or invalid video segment."],
    ["an entry for a file not on disk", manifest({ segments: entries("video", 4) }), "The recording index refers to a missing or invalid video segment."],
  ])("refuses %s", (_name, m, message) => {
    expect(() => checkManifest(recording(), m)).toThrow(message);
  });

  it("refuses a missing or empty init file", () => {
    expect(() => checkManifest(recording(videoFiles(3).slice(1)), manifest())).toThrow("The video initialization file is missing.");
    const empty = videoFiles(3);
    empty[0]!.size = 0;
    expect(() => checkManifest(recording(empty), manifest())).toThrow("The video initialization file is missing.");
  });

  it("lists the init file and the segments in manifest order", () => {
    const checked = checkManifest(recording(videoFiles(5)), manifest());
    expect(checked.recording.videoSegments.map((s) => s.relativePath)).toEqual([
      "segments/video/init.mp4",
      "segments/video/segment_000.m4s",
      "segments/video/segment_001.m4s",
      "segments/video/segment_002.m4s",
    ]);
    expect(checked.recording.videoSegmentCount).toBe(3);
    expect(checked.warnings).toEqual([]);
  });

  it("writes index 1000 with four digits", () => {
    expect(segmentKey("video", 7)).toBe("segments/video/segment_007.m4s");
    expect(segmentKey("video", 1000)).toBe("segments/video/segment_1000.m4s");
    const checked = checkManifest(recording(videoFiles(1001)), manifest({ segments: entries("video", 1001) }));
    expect(checked.recording.videoSegments[1001]!.relativePath).toBe("segments/video/segment_1000.m4s");
  });

  it.each([
    ["audio without an init file", audioFiles(2).slice(1), entries("audio", 2), [AUDIO_INCOMPLETE_WARNING], 0],
    ["audio with no list", audioFiles(2), undefined, [AUDIO_INCOMPLETE_WARNING], 0],
    ["complete audio", audioFiles(2), entries("audio", 2), [], 3],
  ])("%s", (_name, onDisk, audioEntries, warnings, audioCount) => {
    const checked = checkManifest(recording(videoFiles(3), onDisk), manifest({ video: { hasAudio: true }, audioSegments: audioEntries }));
    expect(checked.warnings).toEqual(warnings);
    expect(checked.recording.audioSegments).toHaveLength(audioCount);
  });

  it("ignores audio the manifest does not announce", () => {
    expect(checkManifest(recording(videoFiles(3), audioFiles(2)), manifest({ audioSegments: entries("audio", 2) })).recording.audioSegments).toEqual([]);
  });

  it.each([
    [2, []],
    [3, [CAPTURE_PROBLEM_WARNING]],
  ])("%d capture notes warn %j", (n, warnings) => {
    expect(checkManifest(recording(), manifest({ notes: Array.from({ length: n }, () => "note") })).warnings).toEqual(warnings);
  });
});

const EVENTS = {
  version: 1,
  clock: { firstVideoSamplePtsValue: 0, firstVideoSamplePtsTimescale: 90_000, firstVideoSampleHostTimeNs: 5 },
  display: { capturePixelWidth: 320, capturePixelHeight: 180, pointScale: 1 },
  cursorHidden: false,
  events: [
    { t: 900, k: "down", x: 0.5, y: 0.5, button: 0 },
    { t: 100, k: "move", x: 0.25, y: 0.75 },
    { t: 950, k: "up", x: 0.5, y: 0.5, button: 0 },
    { t: 1000, k: "scroll", x: 0.5, y: 0.5, dx: 0, dy: -1 },
  ],
};
const withEvent = (event: unknown) => ({ ...EVENTS, events: [event] });

describe("pointer events", () => {
  it("reads a recorded track and sorts its events by time", () => {
    const track = parsePointerTrack(EVENTS);
    expect(track.hasRecordedInput).toBe(true);
    expect(track.events.map((e) => e.t)).toEqual([100, 900, 950, 1000]);
    expect(track.events[3]).toEqual({ t: 1000, k: "scroll", x: 0.5, y: 0.5, dx: 0, dy: -1 });
  });

  it.each([
    ["version 2", { ...EVENTS, version: 2 }, "events.json must be an object with version 1."],
    ["no clock", { ...EVENTS, clock: null }, "events.json requires clock and display objects."],
    ["a string width", { ...EVENTS, display: { ...EVENTS.display, capturePixelWidth: "320" } }, "events.json capturePixelWidth must be a finite number."],
    ["a zero timescale", { ...EVENTS, clock: { ...EVENTS.clock, firstVideoSamplePtsTimescale: 0 } }, "events.json clock or display values are out of range."],
    ["a fractional width", { ...EVENTS, display: { ...EVENTS.display, capturePixelWidth: 320.5 } }, "events.json clock or display values are out of range."],
    ["no cursorHidden", { ...EVENTS, cursorHidden: undefined }, "events.json requires cursorHidden and an events array."],
    ["an event that is not an object", withEvent(3), "events.json contains an invalid event."],
    ["an unknown kind", withEvent({ t: 0, k: "drag", x: 0, y: 0 }), "events.json contains an unknown event kind."],
    ["x beyond the frame", withEvent({ t: 0, k: "move", x: 1.2, y: 0 }), "events.json event time or coordinates are out of range."],
    ["a negative time", withEvent({ t: -1, k: "move", x: 0, y: 0 }), "events.json event time or coordinates are out of range."],
    ["a press without a button", withEvent({ t: 0, k: "down", x: 0, y: 0 }), "events.json button must be a non-negative integer."],
    ["a fractional button on a move", withEvent({ t: 0, k: "move", x: 0, y: 0, button: 0.5 }), "events.json button must be a non-negative integer."],
    ["a scroll without dy", withEvent({ t: 0, k: "scroll", x: 0, y: 0, dx: 0 }), "events.json dy must be a finite number."],
  ])("refuses %s", (_name, value, message) => {
    expect(() => parsePointerTrack(value)).toThrow(message);
  });
});

// A baseline SPS for 320 x 180 (20 x 12 macroblocks, 12 rows cropped), so the reader finds real
// parameters in the track setup.
function sps320x180(): Uint8Array {
  const bits: number[] = [];
  const u = (n: number, v: number) => {
    for (let i = n - 1; i >= 0; i--) bits.push((v >> i) & 1);
  };
  const ue = (v: number) => {
    const len = Math.floor(Math.log2(v + 1));
    u(len, 0);
    u(len + 1, v + 1);
  };
  u(8, 0x67);
  u(8, 66);
  u(8, 0xc0);
  u(8, 31);
  [0, 0, 2, 1].forEach(ue);
  u(1, 0);
  ue(19);
  ue(11);
  u(1, 1);
  u(1, 1);
  u(1, 1);
  [0, 0, 0, 6].forEach(ue);
  u(1, 0);
  u(1, 1);
  while (bits.length % 8) bits.push(0);
  return Uint8Array.from({ length: bits.length / 8 }, (_, i) => parseInt(bits.slice(i * 8, i * 8 + 8).join(""), 2));
}

// A fragmented MP4 made by mediabunny's own writer from fake H.264 packets (demuxing never decodes
// them), split the way the capture program stores a take: init.mp4 (ftyp + moov) and one
// segment file per moof + mdat pair.
async function fakeTake(frames: number, fps: number, firstSec: number) {
  const target = new BufferTarget();
  const output = new Output({ format: new Mp4OutputFormat({ fastStart: "fragmented", minimumFragmentDuration: 0.5 }), target });
  const source = new EncodedVideoPacketSource("avc");
  output.addVideoTrack(source, { frameRate: fps });
  await output.start();
  const sps = sps320x180();
  const avcC = new Uint8Array([1, 66, 0xc0, 31, 0xff, 0xe1, 0, sps.length, ...sps, 1, 0, 4, 0x68, 0xce, 0x3c, 0x80]);
  for (let i = 0; i < frames; i++) {
    const key = i % fps === 0;
    const packet = new EncodedPacket(new Uint8Array([0, 0, 0, 2, key ? 0x65 : 0x41, i & 0xff]), key ? "key" : "delta", firstSec + i / fps, 1 / fps);
    await source.add(packet, i === 0 ? { decoderConfig: { codec: "avc1.42c01f", codedWidth: 320, codedHeight: 180, description: avcC } } : undefined);
  }
  await output.finalize();
  const all = new Uint8Array(target.buffer!);
  const boxes: { type: string; bytes: Uint8Array }[] = [];
  for (let at = 0; at < all.length; ) {
    const size = new DataView(all.buffer, all.byteOffset + at).getUint32(0);
    boxes.push({ type: new TextDecoder().decode(all.subarray(at + 4, at + 8)), bytes: all.subarray(at, at + size) });
    at += size;
  }
  const join = (parts: Uint8Array[]) => {
    const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (out.set(p, at), at + p.length), 0);
    return out;
  };
  const init = join(boxes.filter((b) => b.type === "ftyp" || b.type === "moov").map((b) => b.bytes));
  const segments: Uint8Array[] = [];
  boxes.forEach((b, i) => {
    if (b.type === "moof") segments.push(join([b.bytes, boxes[i + 1]!.bytes]));
  });
  return { init, segments };
}

describe("loading a take", () => {
  let media: Awaited<ReturnType<typeof fakeTake>>;
  beforeAll(async () => {
    media = await fakeTake(90, 30, 0);
  });

  const take = (extra: Record<string, Uint8Array | string> = {}, audio: Record<string, Uint8Array | string> = {}) => {
    const content: Record<string, Uint8Array | string> = { [`${TAKE}/segments/video/init.mp4`]: media.init, ...extra, ...audio };
    media.segments.forEach((s, i) => (content[`${TAKE}/${segmentKey("video", i)}`] = s));
    const mem = memoryFiles(content);
    const list = (stream: string) =>
      [...mem.bytes.entries()]
        .filter(([p]) => p.startsWith(`${TAKE}/segments/${stream}/`))
        .map(([p, b]) => ({ relativePath: p.slice(TAKE.length + 1), path: p, size: b.length }))
        .sort((a, b) => (a.relativePath.endsWith("init.mp4") ? -1 : b.relativePath.endsWith("init.mp4") ? 1 : a.relativePath.localeCompare(b.relativePath)));
    return { ...mem, recording: recording(list("video"), list("audio"), `${TAKE}/manifest.json` in content) };
  };

  it("reads the geometry and time range from the fragments", async () => {
    expect(media.segments.length).toBeGreaterThan(2);
    const t = take({ [`${TAKE}/events.json`]: JSON.stringify(EVENTS) });
    const loaded = await loadTake(t.recording, t.files);
    expect(loaded.geometry).toEqual({ codedWidth: 320, codedHeight: 180, displayWidth: 320, displayHeight: 180, aspect: 320 / 180, firstTimestampSec: 0, durationSec: 3 });
    expect(loaded.events.events).toHaveLength(4);
    expect(loaded.warnings).toEqual([]);
    expect(loaded.audio).toBeNull();
    // Media bytes came by range from the segment files, never from one joined file.
    expect(t.reads.some(([p]) => p.endsWith("segment_001.m4s"))).toBe(true);
    loaded.release();
    expect(loaded.video.disposed).toBe(true);
  });

  it("checks the manifest first and fails on an incomplete index", async () => {
    const t = take({ [`${TAKE}/manifest.json`]: JSON.stringify(manifest({ state: "recording" })) });
    await expect(loadTake(t.recording, t.files)).rejects.toThrow(MANIFEST_INCOMPLETE);
  });

  it("opens with the manifest's segments", async () => {
    const t = take({ [`${TAKE}/manifest.json`]: JSON.stringify(manifest({ segments: entries("video", media.segments.length) })) });
    const loaded = await loadTake(t.recording, t.files);
    expect(loaded.recording.videoSegmentCount).toBe(media.segments.length);
    expect(loaded.geometry.durationSec).toBe(3);
  });

  it("degrades bad pointer data and unreadable audio to warnings", async () => {
    const t = take(
      { [`${TAKE}/events.json`]: JSON.stringify(withEvent({ t: 0, k: "move", x: 1.2, y: 0 })) },
      { [`${TAKE}/segments/audio/init.mp4`]: "not an mp4", [`${TAKE}/segments/audio/segment_000.m4s`]: "nor this" },
    );
    const loaded = await loadTake(t.recording, t.files);
    expect(loaded.warnings).toEqual([AUDIO_UNREADABLE_WARNING, POINTER_WARNING]);
    expect(loaded.events).toEqual({ hasRecordedInput: false, cursorHidden: false, events: [] });
    expect(loaded.audio).toBeNull();
  });

  it.each([
    ["no fragments", (r: ZoomRecording) => ({ ...r, videoSegments: r.videoSegments.slice(0, 1) }), "Recording has no segment_NNN.m4s media fragments."],
    ["no init file", (r: ZoomRecording) => ({ ...r, videoSegments: r.videoSegments.slice(1) }), "Recording has no segments/video/init.mp4 — cannot demux CMAF fragments."],
  ])("fails with %s", async (_name, change, message) => {
    const t = take();
    await expect(loadTake(change(t.recording), t.files)).rejects.toThrow(message);
  });

  describe("opening it in the editor", () => {
    const withEvents = () => take({ [`${TAKE}/events.json`]: JSON.stringify(EVENTS) });
    const autosaveOver = (text: string | null) => {
      const saved: string[] = [];
      const autosave = new EditAutosave(
        { load: async () => ({ ok: true, text }), save: async (_id, t) => (saved.push(t), { ok: true }) },
        { notify: () => {}, log: () => {}, setTimer: () => null, clearTimer: () => {} },
      );
      return { autosave, saved };
    };

    it("without saved edits zooms on the clicks with the editor's intensity and keeps its settings", async () => {
      const t = withEvents();
      const current = defaultEffectSettings();
      current.zoom.intensity = 2;
      current.background.preset = "forest";
      const { autosave } = autosaveOver(null);
      const opened = await openTake(t.recording, autosave, current, t.files);
      expect(opened.blocks.map((b) => [b.startMs, b.endMs, b.scale, b.source])).toEqual([[900, 2300, 3, "auto"]]);
      expect(opened.effects).toBe(current);
      expect(opened.durationMs).toBe(3000);
      expect(autosave.autosaveOn).toBe(true);
      opened.take.release();
    });

    it("with saved edits opens them, and an unchanged document is not saved again", async () => {
      const t = withEvents();
      const effects = defaultEffectSettings();
      effects.background.preset = "ocean";
      const text = serializeEditDocument([{ id: "zs_a_1", source: "manual", startMs: 100, endMs: 5000, scale: 2, cx: 0.5, cy: 0.5 }], [], effects);
      const { autosave, saved } = autosaveOver(text);
      const opened = await openTake(t.recording, autosave, defaultEffectSettings(), t.files);
      // The block is clipped to the take's 3 s, so the opened state differs from the stored text.
      expect(opened.blocks.map((b) => [b.startMs, b.endMs])).toEqual([[100, 3000]]);
      expect(opened.effects.background.preset).toBe("ocean");
      autosave.changed(serializeEditDocument(opened.blocks, opened.cuts, opened.effects));
      await autosave.flush();
      expect(saved).toEqual([]);
      opened.take.release();
    });
  });
});
