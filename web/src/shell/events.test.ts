import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridgeForTests } from "./bridge";
import { currentWindow, emit, emitTo, listen, listenUntilCleanup, once } from "./events";
import { events } from "./generated/commands";

function deliver(event: string, payload: unknown) {
  window.dispatchEvent(new CustomEvent("quillo:event", { detail: { event, payload } }));
}

afterEach(() => setBridgeForTests(null));

describe("event listening", () => {
  it("listen gets every delivery of its name until stopped; once only the first", async () => {
    const got: unknown[] = [];
    const first: unknown[] = [];
    const stop = await listen<unknown>("quillo-app-control-pending", (e) => got.push(e.payload));
    await once<unknown>("screenshot-actions-window-shown", (e) => first.push(e.payload));
    deliver("quillo-app-control-pending", null);
    deliver("screenshot-actions-window-shown", {});
    deliver("screenshot-actions-window-shown", { again: true });
    deliver("other", 1);
    stop();
    deliver("quillo-app-control-pending", null);
    expect(got).toEqual([null]);
    expect(first).toEqual([{}]);
  });

  it("typed events listen by their generated name, also through a window handle", async () => {
    expect(events.recordingStatus.eventName).toBe("recording-status");
    expect(events.screenshotStackDismissRequested.eventName).toBe("screenshot-stack-dismiss-requested");
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await events.recordingStatus.listen(a);
    const stopB = await events.recordingStatus(currentWindow()).listen(b);
    deliver("recording-status", { kind: "stopped" });
    stopA();
    stopB();
    expect(a).toHaveBeenCalledWith({ event: "recording-status", payload: { kind: "stopped" } });
    expect(b).toHaveBeenCalledTimes(1);
  });

  it("sends go through the shell's event operations; bad names are refused", async () => {
    const sent: unknown[] = [];
    setBridgeForTests({
      async postMessage(m) {
        sent.push(m);
        return { ok: true, value: null };
      },
    });
    await emit("quillo-analytics-identity-changed");
    await emitTo("recorder", "desktop-access-key-updated", { accessKey: "k" });
    expect(sent).toEqual([
      { command: "shell:event.emit", args: { event: "quillo-analytics-identity-changed", payload: null } },
      {
        command: "shell:event.emit_to",
        args: { target: "recorder", event: "desktop-access-key-updated", payload: { accessKey: "k" } },
      },
    ]);
    await expect(emit("bad name")).rejects.toThrow(/Event name/);
    await expect(listen("a.b", () => {})).rejects.toThrow(/Event name/);
  });
});

describe("listenUntilCleanup", () => {
  it("a cleanup before the listen resolves still stops the listener when it does", async () => {
    let resolve!: (stop: () => void) => void;
    const stop = vi.fn();
    let isCancelled!: () => boolean;
    const cleanup = listenUntilCleanup((c) => {
      isCancelled = c;
      return new Promise((r) => (resolve = r));
    });
    expect(isCancelled()).toBe(false);
    cleanup();
    expect(isCancelled()).toBe(true);
    expect(stop).not.toHaveBeenCalled();
    resolve(stop);
    await Promise.resolve();
    await Promise.resolve();
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it("a cleanup after the listen resolved stops it at once, and only once", async () => {
    const stop = vi.fn();
    const cleanup = listenUntilCleanup(async () => stop);
    await Promise.resolve();
    await Promise.resolve();
    cleanup();
    cleanup();
    expect(stop).toHaveBeenCalledTimes(1);
  });

  it("a failed listen reaches the error function with the test, or is ignored", async () => {
    const onError = vi.fn();
    const failure = new Error("no events");
    listenUntilCleanup(() => Promise.reject(failure), onError);
    const quiet = listenUntilCleanup(() => Promise.reject(failure));
    await new Promise((r) => setTimeout(r, 0));
    expect(onError).toHaveBeenCalledWith(failure, expect.any(Function));
    expect(onError.mock.calls[0]![1]()).toBe(false);
    quiet();
  });
});
