// Events from the desktop program and between pages. Native code delivers each event to the
// pages it targets as a "quillo:event" DOM event on window, detail {event, payload}; a page
// therefore sees the sends to all pages and the sends to its own window label.
import { invoke } from "./bridge";
import { currentWindowLabel } from "./windowLabel";

export type UnlistenFn = () => void;

// Sent to a page whose window's close button the page intercepts.
export const CLOSE_REQUESTED_EVENT = "window-close-requested";
export interface QuilloEvent<T> {
  event: string;
  payload: T;
}
export type EventHandler<T> = (event: QuilloEvent<T>) => void;

const EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

function checkName(name: string): void {
  if (!EVENT_NAME.test(name)) {
    throw new Error(`Event name ${JSON.stringify(name)} is invalid: only letters, digits, '-', '/', ':' and '_' are allowed.`);
  }
}

export async function listen<T>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  checkName(name);
  const onEvent = (e: Event) => {
    const detail = (e as CustomEvent<QuilloEvent<T>>).detail;
    if (detail && detail.event === name) handler({ event: detail.event, payload: detail.payload });
  };
  window.addEventListener("quillo:event", onEvent);
  return () => window.removeEventListener("quillo:event", onEvent);
}

export async function once<T>(name: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let stop: UnlistenFn | null = null;
  let done = false;
  stop = await listen<T>(name, (e) => {
    if (done) return;
    done = true;
    stop?.();
    handler(e);
  });
  return () => {
    done = true;
    stop?.();
  };
}

// To every page, this one included.
export async function emit(name: string, payload: unknown = null): Promise<void> {
  checkName(name);
  await invoke<null>("shell:event.emit", { event: name, payload: payload ?? null });
}

// To the pages of one window label only.
export async function emitTo(label: string, name: string, payload: unknown = null): Promise<void> {
  checkName(name);
  await invoke<null>("shell:event.emit_to", { target: label, event: name, payload: payload ?? null });
}

// This page's window, as a handle that typed events can be bound to.
export interface WindowHandle {
  label: string;
  listen<T>(name: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  once<T>(name: string, handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(name: string, payload?: unknown): Promise<void>;
  emitTo(label: string, name: string, payload?: unknown): Promise<void>;
}

export function currentWindow(): WindowHandle {
  return { label: currentWindowLabel() ?? "main", listen, once, emit, emitTo };
}

export interface TypedEventOps<T> {
  listen(handler: EventHandler<T>): Promise<UnlistenFn>;
  once(handler: EventHandler<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
}
export type TypedEvent<T> = TypedEventOps<T> & ((handle: WindowHandle) => TypedEventOps<T>) & { eventName: string };

export function typedEvent<T>(name: string): TypedEvent<T> {
  const bound = (handle: WindowHandle): TypedEventOps<T> => ({
    listen: (h) => handle.listen<T>(name, h),
    once: (h) => handle.once<T>(name, h),
    emit: (p) => handle.emit(name, p),
  });
  return Object.assign(bound, {
    eventName: name,
    listen: (h: EventHandler<T>) => listen<T>(name, h),
    once: (h: EventHandler<T>) => once<T>(name, h),
    emit: (p: T) => emit(name, p),
  });
}

// Ties a listener to a component's life: the returned cleanup stops it, also when the listen
// resolves only after the cleanup ran; isCancelled lets handlers drop late events.
export function listenUntilCleanup(
  start: (isCancelled: () => boolean) => Promise<UnlistenFn>,
  onError?: (error: unknown, isCancelled: () => boolean) => void,
): () => void {
  let cancelled = false;
  let stop: UnlistenFn | null = null;
  const isCancelled = () => cancelled;
  start(isCancelled).then(
    (fn) => {
      if (cancelled) fn();
      else stop = fn;
    },
    (error) => {
      if (onError) onError(error, isCancelled);
    },
  );
  return () => {
    cancelled = true;
    if (stop) {
      const fn = stop;
      stop = null;
      fn();
    }
  };
}

// Listeners started together and stopped together; a failed subscription is written to the
// console with its own text, and one that resolves after the stop is stopped at once.
export interface ListenerGroup {
  add(start: Promise<UnlistenFn>, failure: string): void;
  stop(): void;
}

export function listenerGroup(): ListenerGroup {
  const stops: UnlistenFn[] = [];
  let stopped = false;
  return {
    add(start, failure) {
      start.then(
        (fn) => (stopped ? fn() : void stops.push(fn)),
        (error: unknown) => console.warn(failure, error),
      );
    },
    stop() {
      stopped = true;
      for (const fn of stops.splice(0)) fn();
    },
  };
}
