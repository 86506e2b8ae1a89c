import { describe, expect, it, vi } from "vitest";
import { Window as HappyWindow } from "happy-dom";
import { BREADCRUMB_MESSAGE_LIMIT, FORWARDING_FAILED_TEXT, installPageBreadcrumbs, type PageBreadcrumb } from "./pageBreadcrumbs";

type PageWindow = Window & typeof globalThis;

// A page of our own scheme with the script installed, whose console and network are fakes that
// show what still reaches them.
function page(forward: (b: PageBreadcrumb) => Promise<void> = async () => undefined) {
  const win = new HappyWindow({ url: "quillo-app://localhost/index.html" }) as unknown as PageWindow;
  const consoleWarn = vi.fn();
  const consoleError = vi.fn();
  win.console.warn = consoleWarn;
  win.console.error = consoleError;
  const network = vi.fn(async (input: RequestInfo | URL) => {
    const url = String(input instanceof Request ? input.url : input);
    if (url.includes("offline")) throw new TypeError("Load failed");
    return new Response("", { status: url.includes("missing") ? 404 : url.includes("broken") ? 503 : 200 });
  });
  win.fetch = network as unknown as typeof fetch;
  const sent: PageBreadcrumb[] = [];
  installPageBreadcrumbs(win, (b) => {
    sent.push(b);
    return forward(b);
  });
  return { win, sent, consoleWarn, consoleError, network };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const withoutTime = (b: PageBreadcrumb | undefined) => {
  const { timestamp, ...rest } = b ?? ({} as PageBreadcrumb);
  expect(typeof timestamp).toBe("number");
  return rest;
};

describe("page breadcrumbs", () => {
  it("starts with the page's own address", () => {
    const { sent } = page();
    expect(sent.map(withoutTime)).toEqual([{ category: "navigation", level: "info", data: { to: "quillo-app://localhost/index.html" } }]);
  });

  it.each<{ name: string; act: (w: PageWindow) => unknown; crumb: Omit<PageBreadcrumb, "timestamp"> }>([
    {
      name: "a console warning, redacted",
      act: (w) => w.console.warn("sign-in failed for someone@example.org", { password: "hunter22" }, "token=abc123456"),
      crumb: { category: "console", level: "warning", message: 'sign-in failed for [email] {"password":"[redacted]"} token=[redacted]' },
    },
    {
      name: "a console error with an error object",
      act: (w) => w.console.error("upload:", new Error("disk full")),
      crumb: { category: "console", level: "error", message: "upload: Error: disk full" },
    },
    {
      name: "a move through the history",
      act: (w) => w.history.pushState(null, "", "?window=recorder"),
      crumb: {
        category: "navigation",
        level: "info",
        data: { from: "quillo-app://localhost/index.html", to: "quillo-app://localhost/index.html?window=recorder" },
      },
    },
    {
      name: "a request that was answered, its secrets redacted",
      act: (w) => w.fetch("https://quillo.app/api/missing?X-Amz-Signature=abcdef123456"),
      crumb: {
        type: "http",
        category: "fetch",
        level: "warning",
        data: { method: "GET", url: "https://quillo.app/api/missing?X-Amz-Signature=[redacted]", status_code: 404 },
      },
    },
    {
      name: "a server error",
      act: (w) => w.fetch("https://quillo.app/api/broken", { method: "POST" }),
      crumb: { type: "http", category: "fetch", level: "error", data: { method: "POST", url: "https://quillo.app/api/broken", status_code: 503 } },
    },
    {
      name: "a request that failed",
      act: (w) => w.fetch("https://quillo.app/offline").catch(() => undefined),
      crumb: { type: "http", category: "fetch", level: "error", data: { method: "GET", url: "https://quillo.app/offline" } },
    },
  ])("records $name", async ({ act, crumb }) => {
    const { win, sent } = page();
    await act(win);
    await settle();
    expect(sent.slice(1).map(withoutTime)).toEqual([crumb]);
  });

  it("leaves the page's own console and requests as they were", async () => {
    const { win, consoleWarn, network } = page();
    const err = new Error("x");
    win.console.warn("careful", err);
    expect(consoleWarn).toHaveBeenCalledWith("careful", err);
    const res = await win.fetch("https://quillo.app/api/ok");
    expect(res.status).toBe(200);
    await expect(win.fetch("https://quillo.app/offline")).rejects.toThrow("Load failed");
    expect(network).toHaveBeenCalledTimes(2);
  });

  it("does not record the program's command channel, nor a history step that stays put", async () => {
    const { win, sent, network } = page();
    await win.fetch("quillo-app://localhost/__bridge/zoom_read_range", { method: "POST" });
    await win.fetch(new Request("quillo-app://localhost/__bridge/zoom_export_append"));
    win.history.replaceState(null, "", "index.html");
    await settle();
    expect(network).toHaveBeenCalledTimes(2);
    expect(sent).toHaveLength(1);
  });

  it("cuts a long console message", () => {
    const { win, sent } = page();
    win.console.error("x".repeat(BREADCRUMB_MESSAGE_LIMIT * 3));
    expect(sent[1]?.message).toHaveLength(BREADCRUMB_MESSAGE_LIMIT);
  });

  it.each([
    ["refuses a breadcrumb", () => Promise.reject("Crash reporting is off.")],
    ["throws at once", () => {
      throw new Error("no bridge");
    }],
  ])("writes one console error and stops when the program %s", async (_name, forward) => {
    const { win, sent, consoleError } = page(forward as () => Promise<void>);
    await settle();
    expect(consoleError).toHaveBeenCalledTimes(1);
    expect(consoleError.mock.calls[0]?.[0]).toBe(`${FORWARDING_FAILED_TEXT}:`);
    win.console.error("later");
    win.history.pushState(null, "", "?window=recorder");
    await win.fetch("https://quillo.app/api/ok");
    await settle();
    expect(sent).toHaveLength(1);
    // The page's own lines still reach the console.
    expect(consoleError).toHaveBeenLastCalledWith("later");
  });
});
