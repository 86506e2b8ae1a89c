import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgePath, invoke, setBridgeForTests } from "./bridge";

type Native = { postMessage: ReturnType<typeof vi.fn> };

function installNative(): Native {
  const native = { postMessage: vi.fn(async () => ({ ok: true, value: "from the message channel" })) };
  (window as unknown as { webkit: unknown }).webkit = { messageHandlers: { quillo: native } };
  return native;
}

afterEach(() => {
  vi.unstubAllGlobals();
  delete (window as unknown as { webkit?: unknown }).webkit;
  setBridgeForTests(null);
});

describe("byte commands", () => {
  it("go to the scheme channel in the desktop: bytes as the body and the answer", async () => {
    const native = installNative();
    const fetched: { url: string; body: unknown }[] = [];
    const answers: Record<string, () => Response> = {
      zoom_read_range: () =>
        new Response(new Uint8Array([0, 1, 254, 255]), { headers: { "Content-Type": "application/octet-stream" } }),
      zoom_export_append: () =>
        new Response(JSON.stringify({ ok: true, value: null }), { headers: { "Content-Type": "application/json" } }),
    };
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string, init: RequestInit) => {
        fetched.push({ url, body: init.body });
        const command = url.slice(bridgePath.length, url.indexOf("?"));
        return answers[command]!();
      }),
    );
    const bytes = await invoke<Uint8Array>("zoom_read_range", { path: "/t/a b.m4s", offset: 5, len: 4 });
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect(Array.from(bytes)).toEqual([0, 1, 254, 255]);
    expect(fetched[0]?.url).toBe(
      `${bridgePath}zoom_read_range?args=${encodeURIComponent(JSON.stringify({ path: "/t/a b.m4s", offset: 5, len: 4 }))}`,
    );
    expect(fetched[0]?.body).toBeUndefined();

    await invoke("zoom_export_append", { handle: "zoom-export-0", position: 7, bytes: [9, 8, 7] });
    const args = JSON.parse(decodeURIComponent(fetched[1]?.url.split("?args=")[1] ?? ""));
    expect(args).toEqual({ handle: "zoom-export-0", position: 7 });
    expect(Array.from(fetched[1]?.body as Uint8Array)).toEqual([9, 8, 7]);
    expect(native.postMessage).not.toHaveBeenCalled();
  });

  it("reject with the command's own error from the scheme channel", async () => {
    installNative();
    vi.stubGlobal(
      "fetch",
      vi.fn(
        async () =>
          new Response(JSON.stringify({ ok: false, error: "Unknown zoom export handle: zoom-export-9" }), {
            headers: { "Content-Type": "application/json" },
          }),
      ),
    );
    await expect(
      invoke("zoom_export_append", { handle: "zoom-export-9", position: 0, bytes: new Uint8Array([1]) }),
    ).rejects.toBe("Unknown zoom export handle: zoom-export-9");
  });

  it("travel as numbers on a message channel and come back as bytes", async () => {
    const sent: unknown[] = [];
    setBridgeForTests({
      async postMessage(message) {
        sent.push(message);
        return message.command === "zoom_read_range" ? { ok: true, value: [3, 2, 1] } : { ok: true, value: null };
      },
    });
    const bytes = await invoke<Uint8Array>("zoom_read_range", { path: "/p", offset: 0, len: 3 });
    expect(Array.from(bytes)).toEqual([3, 2, 1]);
    await invoke("zoom_export_append", { handle: "h", position: 0, bytes: new Uint8Array([5, 6]) });
    expect(sent[1]).toEqual({ command: "zoom_export_append", args: { handle: "h", position: 0, bytes: [5, 6] } });
  });
});
