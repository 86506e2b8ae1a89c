// Turning a take folder into decodable media: the manifest checked against the files on disk,
// the fragmented MP4 segments of each stream read as one continuous byte stream by mediabunny,
// the video's geometry and time range, and the pointer events of events.json. Every byte comes
// through the zoom bridge's range reads, on demand.
import { CustomSource, Input, MP4, type InputAudioTrack, type InputVideoTrack } from "mediabunny";
import { commands } from "../../shell/generated/commands";
import { errorMessage } from "../../shell/errors";
import { firstIndexWhere } from "./editDocument";
import { noPointerData, parsePointerTrack, type PointerTrack } from "./pointerTrack";
import { startMediaStack } from "./mediaStack";

export interface ZoomRecordingSegment {
  relativePath: string;
  path: string;
  size: number;
}

export interface ZoomRecording {
  id: string;
  path: string;
  modifiedMs: number;
  videoSegmentCount: number;
  hasVideoInit: boolean;
  hasManifest: boolean;
  videoSegments: ZoomRecordingSegment[];
  audioSegments: ZoomRecordingSegment[];
}

export interface TakeGeometry {
  codedWidth: number;
  codedHeight: number;
  displayWidth: number;
  displayHeight: number;
  aspect: number;
  firstTimestampSec: number;
  durationSec: number;
}

export interface LoadedTake {
  recording: ZoomRecording;
  video: Input;
  videoTrack: InputVideoTrack;
  // The video's codec string ("avc1.64001f"), for decoder and encoder set-up.
  videoCodec: string | null;
  audio: Input | null;
  audioTrack: InputAudioTrack | null;
  geometry: TakeGeometry;
  events: PointerTrack;
  warnings: string[];
  release(): void;
}

// File access of the take, through the zoom bridge; errors are thrown as Error with the bridge's text.
export interface TakeFiles {
  fileSize(path: string): Promise<number | null>;
  readRange(path: string, offset: number, len: number): Promise<Uint8Array>;
}

export const commandTakeFiles: TakeFiles = {
  async fileSize(path) {
    const r = await commands.zoomFileSize(path);
    if (r.status === "error") throw new Error(errorMessage(r.error));
    return r.data;
  },
  async readRange(path, offset, len) {
    const r = await commands.zoomReadRange(path, offset, len);
    if (r.status === "error") throw new Error(errorMessage(r.error));
    return r.data;
  },
};

export class TakeLoadError extends Error {}

export const JSON_FILE_CAP = 33_554_432;
export const JSON_READ_PIECE = 16_777_216;

export const MANIFEST_INCOMPLETE = "The recording index is incomplete. Local recovery will retry.";
export const AUDIO_INCOMPLETE_WARNING = "Saved audio is incomplete. The saved video is available without audio.";
export const CAPTURE_PROBLEM_WARNING = "Capture reported a problem. Check the saved recording's ending and audio before sharing.";
export const AUDIO_UNREADABLE_WARNING = "Saved audio could not be read. The saved video is available without audio.";
export const POINTER_WARNING = "Pointer events could not be read. The saved video is available without automatic zoom.";

// null when the file does not exist.
export async function readJsonFile(files: TakeFiles, path: string): Promise<unknown | null> {
  const size = await files.fileSize(path);
  if (size === null) return null;
  if (!(size > 0) || size > JSON_FILE_CAP) throw new TakeLoadError(`${path} has an invalid JSON file size.`);
  const pieces: Uint8Array[] = [];
  for (let offset = 0; offset < size; offset += JSON_READ_PIECE) {
    const len = Math.min(JSON_READ_PIECE, size - offset);
    const piece = await files.readRange(path, offset, len);
    if (piece.length < len) throw new TakeLoadError(`${path} could not be read completely.`);
    pieces.push(piece.length > len ? piece.subarray(0, len) : piece);
  }
  let text: string;
  try {
    text = new TextDecoder("utf-8", { fatal: true }).decode(joinBytes(pieces, size));
    return JSON.parse(text);
  } catch (error) {
    throw new TakeLoadError(`${path} is not valid JSON: ${errorMessage(error, String(error))}`);
  }
}

function joinBytes(pieces: Uint8Array[], total?: number): Uint8Array {
  if (pieces.length === 1) return pieces[0]!;
  const out = new Uint8Array(total ?? pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of pieces) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export interface ByteSource {
  size: number;
  read(start: number, end: number): Promise<Uint8Array>;
}

// The listed files laid end to end.
export function byteSource(files: TakeFiles, list: readonly { path: string; size: number }[]): ByteSource {
  const starts: number[] = [];
  let size = 0;
  for (const entry of list) {
    starts.push(size);
    size += entry.size;
  }
  return {
    size,
    async read(start, end) {
      const reads: Promise<Uint8Array>[] = [];
      const lengths: number[] = [];
      for (let i = firstIndexWhere(list.length, (k) => starts[k]! + list[k]!.size > start); i < list.length && starts[i]! < end; i++) {
        const from = Math.max(start, starts[i]!) - starts[i]!;
        const to = Math.min(end, starts[i]! + list[i]!.size) - starts[i]!;
        if (to <= from) continue;
        lengths.push(to - from);
        reads.push(files.readRange(list[i]!.path, from, to - from));
      }
      const pieces = await Promise.all(reads);
      pieces.forEach((p, k) => {
        if (p.length < lengths[k]!) throw new TakeLoadError("A recording segment ended before its listed size.");
      });
      return joinBytes(pieces);
    },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function segmentKey(stream: string, index: number): string {
  return `segments/${stream}/segment_${String(index).padStart(3, "0")}.m4s`;
}

function streamList(entries: unknown, stream: "video" | "audio", onDisk: ReadonlyMap<string, ZoomRecordingSegment>): ZoomRecordingSegment[] {
  if (!Array.isArray(entries) || entries.length === 0) throw new TakeLoadError(`The recording index has no ${stream} segments.`);
  const init = onDisk.get(`segments/${stream}/init.mp4`);
  if (!init || !(init.size > 0)) throw new TakeLoadError(`The ${stream} initialization file is missing.`);
  const list = [init];
  entries.forEach((entry, i) => {
    const key = segmentKey(stream, i);
    const file = isObject(entry) && entry.index === i && entry.key === key ? onDisk.get(key) : undefined;
    if (!file || !(file.size > 0)) throw new TakeLoadError(`The recording index refers to a missing or invalid ${stream} segment.`);
    list.push(file);
  });
  return list;
}

export interface CheckedTake {
  recording: ZoomRecording;
  warnings: string[];
}

// The take's segment lists as the manifest names them, checked against the files on disk.
export function checkManifest(recording: ZoomRecording, manifest: unknown): CheckedTake {
  if (!isObject(manifest) || manifest.manifestVersion !== 1 || manifest.state !== "complete" || !isObject(manifest.video) || typeof manifest.video.hasAudio !== "boolean") {
    throw new TakeLoadError(MANIFEST_INCOMPLETE);
  }
  const onDisk = new Map<string, ZoomRecordingSegment>();
  for (const s of [...recording.videoSegments, ...recording.audioSegments]) onDisk.set(s.relativePath, s);
  const warnings: string[] = [];
  const videoSegments = streamList(manifest.segments, "video", onDisk);
  let audioSegments: ZoomRecordingSegment[] = [];
  if (manifest.video.hasAudio) {
    try {
      audioSegments = streamList(manifest.audioSegments, "audio", onDisk);
    } catch (error) {
      if (!(error instanceof TakeLoadError)) throw error;
      warnings.push(AUDIO_INCOMPLETE_WARNING);
    }
  }
  if (Array.isArray(manifest.notes) && manifest.notes.length > 2) warnings.push(CAPTURE_PROBLEM_WARNING);
  return {
    recording: { ...recording, videoSegments, audioSegments, videoSegmentCount: videoSegments.length - 1 },
    warnings,
  };
}

function joinPath(folder: string, name: string): string {
  return folder.endsWith("/") ? folder + name : `${folder}/${name}`;
}

function customSource(files: TakeFiles, list: readonly ZoomRecordingSegment[]): CustomSource {
  const bytes = byteSource(files, list);
  return new CustomSource({ getSize: () => bytes.size, read: (start, end) => bytes.read(start, end), prefetchProfile: "fileSystem" });
}

// A stream's input and the one over its init file, which mediabunny does not close with it.
export interface StreamInput {
  input: Input;
  close(): void;
}

// The media of one stream: its fragments as one byte stream, track setup from the init file.
export function openStreamInput(files: TakeFiles, stream: "video" | "audio", list: readonly ZoomRecordingSegment[]): StreamInput | null {
  const init = list.find((s) => s.relativePath.endsWith("/init.mp4"));
  const media = list.filter((s) => s.relativePath.endsWith(".m4s"));
  if (media.length === 0) {
    if (stream === "video") throw new TakeLoadError("Recording has no segment_NNN.m4s media fragments.");
    return null;
  }
  if (!init) throw new TakeLoadError(`Recording has no segments/${stream}/init.mp4 — cannot demux CMAF fragments.`);
  const initInput = new Input({ formats: [MP4], source: customSource(files, [init]) });
  const input = new Input({ formats: [MP4], source: customSource(files, media), initInput });
  return {
    input,
    close() {
      input.dispose();
      initInput.dispose();
    },
  };
}

async function openAudio(files: TakeFiles, list: readonly ZoomRecordingSegment[]): Promise<{ stream: StreamInput; track: InputAudioTrack } | null> {
  let stream: StreamInput | null = null;
  try {
    stream = openStreamInput(files, "audio", list);
    if (!stream) return null;
    const track = await stream.input.getPrimaryAudioTrack();
    if (!track) throw new TakeLoadError("The saved audio has no readable track.");
    return { stream, track };
  } catch (error) {
    stream?.close();
    throw error;
  }
}

export async function readPointerTrack(files: TakeFiles, takePath: string): Promise<{ events: PointerTrack; warning: string | null }> {
  try {
    const value = await readJsonFile(files, joinPath(takePath, "events.json"));
    if (value === null) return { events: noPointerData(), warning: null };
    return { events: parsePointerTrack(value), warning: null };
  } catch {
    return { events: noPointerData(), warning: POINTER_WARNING };
  }
}

export async function loadTake(recording: ZoomRecording, files: TakeFiles = commandTakeFiles): Promise<LoadedTake> {
  // Started now, GStreamer is ready by the time the first frame is decoded.
  startMediaStack();
  let checked: CheckedTake = { recording, warnings: [] };
  if (recording.hasManifest) {
    const manifest = await readJsonFile(files, joinPath(recording.path, "manifest.json"));
    // A manifest that vanished since the listing counts as an incomplete index.
    checked = checkManifest(recording, manifest);
  }
  const warnings = [...checked.warnings];
  const video = openStreamInput(files, "video", checked.recording.videoSegments)!;
  let audio: { stream: StreamInput; track: InputAudioTrack } | null = null;
  if (checked.recording.audioSegments.length > 0) {
    try {
      audio = await openAudio(files, checked.recording.audioSegments);
    } catch {
      warnings.push(AUDIO_UNREADABLE_WARNING);
    }
  }
  try {
    const videoTrack = await video.input.getPrimaryVideoTrack();
    if (!videoTrack) throw new TakeLoadError("Recording has no decodable video track.");
    const [first, end, videoCodec] = await Promise.all([videoTrack.getFirstTimestamp(), videoTrack.computeDuration(), videoTrack.getCodecParameterString()]);
    const geometry: TakeGeometry = {
      codedWidth: videoTrack.codedWidth,
      codedHeight: videoTrack.codedHeight,
      displayWidth: videoTrack.displayWidth,
      displayHeight: videoTrack.displayHeight,
      aspect: videoTrack.displayHeight > 0 ? videoTrack.displayWidth / videoTrack.displayHeight : 16 / 9,
      firstTimestampSec: first,
      durationSec: Math.max(0, end - first),
    };
    const pointer = await readPointerTrack(files, recording.path);
    if (pointer.warning) warnings.push(pointer.warning);
    let released = false;
    const audioStream = audio?.stream ?? null;
    return {
      recording: checked.recording,
      video: video.input,
      videoTrack,
      videoCodec,
      audio: audioStream?.input ?? null,
      audioTrack: audio?.track ?? null,
      geometry,
      events: pointer.events,
      warnings,
      release() {
        if (released) return;
        released = true;
        video.close();
        audioStream?.close();
      },
    };
  } catch (error) {
    video.close();
    audio?.stream.close();
    throw error;
  }
}
