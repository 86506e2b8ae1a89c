import { act } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridgeForTests } from "./bridge";
import { DEFAULT_DESKTOP_CONTEXT, useDesktopContext, type DesktopContext } from "./desktopContext";
import { isMac } from "./platform";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  setBridgeForTests(null);
  vi.restoreAllMocks();
});

async function renderHook(): Promise<{ seen: DesktopContext[]; unmount: () => void }> {
  const seen: DesktopContext[] = [];
  function Probe() {
    seen.push(useDesktopContext());
    return null;
  }
  const el = document.createElement("div");
  const root = createRoot(el);
  await act(async () => root.render(<Probe />));
  await act(async () => new Promise((r) => setTimeout(r, 0)));
  return { seen, unmount: () => act(() => root.unmount()) };
}

describe("useDesktopContext", () => {
  it("starts from the built-in context and takes the program's answer", async () => {
    expect(DEFAULT_DESKTOP_CONTEXT.recordingCommand).toBe(
      `quillo-capture record --until-stopped --upload --api-base-url ${DEFAULT_DESKTOP_CONTEXT.webUrl}`,
    );
    const answer = { webUrl: "https://staging.quillo.app", recordingCommand: "quillo-capture record" };
    const calls: string[] = [];
    setBridgeForTests({
      async postMessage(m) {
        calls.push(m.command);
        return { ok: true, value: answer };
      },
    });
    const { seen, unmount } = await renderHook();
    expect(seen[0]).toEqual(DEFAULT_DESKTOP_CONTEXT);
    expect(seen.at(-1)).toEqual(answer);
    expect(calls).toEqual(["get_desktop_context"]);
    unmount();
  });

  it("keeps the default and warns when the call fails", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    setBridgeForTests({ postMessage: async () => ({ ok: false, error: "Command get_desktop_context is not available yet." }) });
    const { seen, unmount } = await renderHook();
    expect(seen.at(-1)).toEqual(DEFAULT_DESKTOP_CONTEXT);
    expect(warn).toHaveBeenCalledWith("Failed to load desktop context", "Command get_desktop_context is not available yet.");
    unmount();
  });
});

describe("isMac", () => {
  it("reads the platform string", () => {
    const spy = vi.spyOn(navigator, "platform", "get");
    spy.mockReturnValue("MacIntel");
    expect(isMac()).toBe(true);
    spy.mockReturnValue("Linux x86_64");
    expect(isMac()).toBe(false);
  });
});
