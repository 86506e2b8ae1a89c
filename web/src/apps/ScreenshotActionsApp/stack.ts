// The card stack of the actions panel as plain data: which artifacts show, in what order, and
// which ids stay away until a capture history brings them back.
import { isCredentialReference, CREDENTIAL_REFERENCE_KEY } from "../../lib/credentials";
import { recordDebugLog } from "../../lib/debugLog";
import { assetUrl } from "../../lib/assetUrl";

export const MAX_CARDS = 5;
export const REMEMBERED_IDS = 100;
export const DEFAULT_AUTO_HIDE_SECONDS = 10;
export const MIN_AUTO_HIDE_SECONDS = 2;
export const CONFIRMATION_MS = 1_500;
export const MAIN_WINDOW_RETRY_MS = 800;
export const EXIT_ANIMATION_MS = 150;
export const SIGNED_OUT_MESSAGE = "Sign in to upload screenshots.";
export const NO_DRAG_FILE_MESSAGE = "Screenshot has no temporary file to drag.";
export const EDIT_FAILED_FALLBACK = "Could not open the screenshot editor.";
export const REVEAL_FAILED_FALLBACK = "Could not show the screenshot in its folder.";

// The panel's debug-log entries, under "screenshot.actions.<category>".
export function logAction(level: "info" | "warn", category: string, message: string, data?: unknown): void {
  recordDebugLog(level, `screenshot.actions.${category}`, message, data);
}

export type UploadState =
  | { state: "idle" }
  | { state: "uploading" }
  | { state: "uploaded"; screenshotId: string; shareUrl: string }
  | { state: "failed"; error: string };

export interface ScreenshotArtifact {
  artifactId: string;
  actions: { copiedImage: boolean; savedOffline: boolean; uploaded: boolean };
  byteSize: number;
  captureKind: string;
  createdAt: string;
  fileName: string;
  format: string;
  height: number;
  savedPath: string | null;
  shareUrl: string | null;
  target: unknown;
  tempPath: string | null;
  uploadState: UploadState;
  width: number;
}

export interface StackState {
  cards: ScreenshotArtifact[];
  // Oldest first; both hold at most REMEMBERED_IDS ids.
  dismissed: string[];
  overflow: string[];
}

export const EMPTY_STACK: StackState = { cards: [], dismissed: [], overflow: [] };

const record = (v: unknown): Record<string, unknown> | null =>
  v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
const text = (v: unknown): string | null => (typeof v === "string" ? v : null);

function readUploadState(v: unknown): UploadState {
  const s = record(v);
  switch (s?.state) {
    case "uploading":
      return { state: "uploading" };
    case "uploaded":
      return { state: "uploaded", screenshotId: text(s.screenshotId) ?? "", shareUrl: text(s.shareUrl) ?? "" };
    case "failed":
      return { state: "failed", error: text(s.error) ?? "" };
    default:
      return { state: "idle" };
  }
}

// An event payload as an artifact; anything without an id is not one.
export function readArtifact(payload: unknown): ScreenshotArtifact | null {
  const a = record(payload);
  const id = text(a?.artifactId)?.trim();
  if (!a || !id) return null;
  const actions = record(a.actions) ?? {};
  return {
    artifactId: id,
    actions: { copiedImage: actions.copiedImage === true, savedOffline: actions.savedOffline === true, uploaded: actions.uploaded === true },
    byteSize: typeof a.byteSize === "number" ? a.byteSize : 0,
    captureKind: text(a.captureKind) ?? "display",
    createdAt: text(a.createdAt) ?? "",
    fileName: text(a.fileName) ?? "",
    format: text(a.format) ?? "png",
    height: typeof a.height === "number" ? a.height : 0,
    savedPath: text(a.savedPath),
    shareUrl: text(a.shareUrl),
    target: a.target ?? null,
    tempPath: text(a.tempPath) || null,
    uploadState: readUploadState(a.uploadState),
    width: typeof a.width === "number" ? a.width : 0,
  };
}

// Adding moves an id to the newest end; the oldest fall out past the limit.
export function rememberId(ids: readonly string[], id: string): string[] {
  const next = ids.filter((x) => x !== id);
  next.push(id);
  return next.length > REMEMBERED_IDS ? next.slice(next.length - REMEMBERED_IDS) : next;
}

export interface MergeOutcome {
  stack: StackState;
  // What happened, for the log: replaced in place, ignored (dismissed or pushed out), added.
  kind: "replaced" | "ignored" | "added";
  grew: boolean;
}

export function mergeArtifact(stack: StackState, incoming: ScreenshotArtifact): MergeOutcome {
  const at = stack.cards.findIndex((c) => c.artifactId === incoming.artifactId);
  if (at >= 0) {
    const shown = stack.cards[at]!;
    // A late event must not undo an upload.
    const merged =
      shown.uploadState.state === "uploaded" && incoming.uploadState.state !== "uploaded"
        ? { ...incoming, uploadState: shown.uploadState, shareUrl: shown.shareUrl, actions: { ...incoming.actions, uploaded: shown.actions.uploaded } }
        : incoming;
    const cards = stack.cards.slice();
    cards[at] = merged;
    return { stack: { ...stack, cards }, kind: "replaced", grew: false };
  }
  if (stack.dismissed.includes(incoming.artifactId) || stack.overflow.includes(incoming.artifactId)) {
    return { stack, kind: "ignored", grew: false };
  }
  const all = [incoming, ...stack.cards];
  let overflow = stack.overflow;
  for (const pushed of all.slice(MAX_CARDS)) overflow = rememberId(overflow, pushed.artifactId);
  const cards = all.slice(0, MAX_CARDS);
  return { stack: { ...stack, cards, overflow }, kind: "added", grew: cards.length > stack.cards.length };
}

// The recent captures replace the stack and forget what was dismissed; an empty list changes nothing.
export function showHistory(history: readonly ScreenshotArtifact[]): StackState | null {
  const cards = history.slice(0, MAX_CARDS);
  if (cards.length === 0) return null;
  return { cards, dismissed: [], overflow: [] };
}

export function removeCard(stack: StackState, id: string): StackState {
  return {
    cards: stack.cards.filter((c) => c.artifactId !== id),
    dismissed: rememberId(stack.dismissed, id),
    overflow: stack.overflow.filter((x) => x !== id),
  };
}

export function readHistory(payload: unknown): ScreenshotArtifact[] {
  const list = Array.isArray(payload) ? payload : (record(payload)?.artifacts as unknown);
  if (!Array.isArray(list)) return [];
  return list.map(readArtifact).filter((a): a is ScreenshotArtifact => a !== null);
}

export function shareUrlOf(a: ScreenshotArtifact): string | null {
  if (a.shareUrl) return a.shareUrl;
  if (a.uploadState.state === "uploaded" && a.uploadState.shareUrl) return a.uploadState.shareUrl;
  return null;
}

// The version part makes a changed upload state or a new capture on the same path load a fresh image.
export function previewUrl(a: ScreenshotArtifact): string | null {
  if (!a.tempPath) return null;
  const base = assetUrl(a.tempPath);
  const version = encodeURIComponent(`${a.artifactId}:${a.createdAt}:${a.uploadState.state}`);
  return `${base}${base.includes("?") ? "&" : "?"}v=${version}`;
}

export type SignIn = { signedIn: true; accessKey: string } | { signedIn: false; message: string };

// Only a well-formed credential reference counts as signed in.
export function readSignIn(storage: Pick<Storage, "getItem"> = localStorage): SignIn {
  let stored: string | null = null;
  try {
    stored = storage.getItem(CREDENTIAL_REFERENCE_KEY);
  } catch {
    stored = null;
  }
  const reference = (stored ?? "").trim();
  return isCredentialReference(reference) ? { signedIn: true, accessKey: reference } : { signedIn: false, message: SIGNED_OUT_MESSAGE };
}

export function autoHideDelayMs(seconds: number): number {
  return Math.max(MIN_AUTO_HIDE_SECONDS, Number.isFinite(seconds) ? seconds : DEFAULT_AUTO_HIDE_SECONDS) * 1000;
}

// Layout requests go out one after the other, whatever the previous one answered.
export function createLayoutQueue(send: (count: number) => Promise<unknown>, onError: (count: number, error: unknown) => void) {
  let tail: Promise<void> = Promise.resolve();
  return (count: number): Promise<void> => {
    tail = tail.then(() =>
      send(count).then(
        () => undefined,
        (error: unknown) => onError(count, error),
      ),
    );
    return tail;
  };
}
