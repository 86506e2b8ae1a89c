// The pointer events of a take (events.json written by the capture program) and the checks that
// decide whether they can be used at all: one bad value makes the whole file unusable.

export type PointerEventKind = "move" | "down" | "up" | "scroll";

export interface PointerEvent {
  t: number;
  k: PointerEventKind;
  x: number;
  y: number;
  button?: number;
  dx?: number;
  dy?: number;
}

export interface PointerClock {
  firstVideoSamplePtsValue: number;
  firstVideoSamplePtsTimescale: number;
  firstVideoSampleHostTimeNs: number;
}

export interface PointerDisplay {
  capturePixelWidth: number;
  capturePixelHeight: number;
  pointScale: number;
}

export type PointerTrack =
  | {
      hasRecordedInput: true;
      version: 1;
      clock: PointerClock;
      display: PointerDisplay;
      cursorHidden: boolean;
      events: PointerEvent[];
    }
  | { hasRecordedInput: false; cursorHidden: false; events: PointerEvent[] };

export function noPointerData(): PointerTrack {
  return { hasRecordedInput: false, cursorHidden: false, events: [] };
}

export class PointerTrackError extends Error {}

const KINDS: readonly PointerEventKind[] = ["move", "down", "up", "scroll"];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function finiteField(record: Record<string, unknown>, name: string): number {
  const value = record[name];
  if (typeof value !== "number" || !Number.isFinite(value)) throw new PointerTrackError(`events.json ${name} must be a finite number.`);
  return value;
}

// Throws PointerTrackError with the reason when the value is not a usable pointer track.
export function parsePointerTrack(value: unknown): PointerTrack {
  if (!isObject(value) || value.version !== 1) throw new PointerTrackError("events.json must be an object with version 1.");
  const { clock, display } = value;
  if (!isObject(clock) || !isObject(display)) throw new PointerTrackError("events.json requires clock and display objects.");
  const c: PointerClock = {
    firstVideoSamplePtsValue: finiteField(clock, "firstVideoSamplePtsValue"),
    firstVideoSamplePtsTimescale: finiteField(clock, "firstVideoSamplePtsTimescale"),
    firstVideoSampleHostTimeNs: finiteField(clock, "firstVideoSampleHostTimeNs"),
  };
  const d: PointerDisplay = {
    capturePixelWidth: finiteField(display, "capturePixelWidth"),
    capturePixelHeight: finiteField(display, "capturePixelHeight"),
    pointScale: finiteField(display, "pointScale"),
  };
  const int = Number.isInteger;
  if (
    !int(c.firstVideoSamplePtsValue) ||
    !int(c.firstVideoSamplePtsTimescale) ||
    c.firstVideoSamplePtsTimescale <= 0 ||
    !int(c.firstVideoSampleHostTimeNs) ||
    c.firstVideoSampleHostTimeNs < 0 ||
    !int(d.capturePixelWidth) ||
    d.capturePixelWidth <= 0 ||
    !int(d.capturePixelHeight) ||
    d.capturePixelHeight <= 0 ||
    !(d.pointScale > 0)
  ) {
    throw new PointerTrackError("events.json clock or display values are out of range.");
  }
  if (typeof value.cursorHidden !== "boolean" || !Array.isArray(value.events)) {
    throw new PointerTrackError("events.json requires cursorHidden and an events array.");
  }
  const events = value.events.map(parsePointerEvent);
  // Stable, so events at one time keep the order they were written in.
  events.sort((a, b) => a.t - b.t);
  return { hasRecordedInput: true, version: 1, clock: c, display: d, cursorHidden: value.cursorHidden, events };
}

function parsePointerEvent(entry: unknown): PointerEvent {
  if (!isObject(entry)) throw new PointerTrackError("events.json contains an invalid event.");
  const k = entry.k as PointerEventKind;
  if (!KINDS.includes(k)) throw new PointerTrackError("events.json contains an unknown event kind.");
  const t = finiteField(entry, "t");
  const x = finiteField(entry, "x");
  const y = finiteField(entry, "y");
  if (t < 0 || x < 0 || x > 1 || y < 0 || y > 1) throw new PointerTrackError("events.json event time or coordinates are out of range.");
  const event: PointerEvent = { t, k, x, y };
  if (k === "down" || k === "up" || entry.button !== undefined) {
    const b = entry.button;
    if (typeof b !== "number" || !Number.isInteger(b) || b < 0) throw new PointerTrackError("events.json button must be a non-negative integer.");
    event.button = b;
  }
  if (k === "scroll" || entry.dx !== undefined) event.dx = finiteField(entry, "dx");
  if (k === "scroll" || entry.dy !== undefined) event.dy = finiteField(entry, "dy");
  return event;
}
