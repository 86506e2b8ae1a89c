import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeBridgeHandle } from "../testing/fakeBridge";
import { resetDebugLogForTests } from "../lib/debugLog";
import { resetAnalyticsForTests } from "../lib/analytics";
import { resetCrashReportingForTests } from "./crashReporting";
import { startPage } from "./startPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const consoleMethods = { ...console };
let errors: unknown[][] = [];
let warnings: unknown[][] = [];

function App() {
  return <p data-testid="app">app</p>;
}

function Broken(): never {
  throw new Error("render failed");
}

async function start(search: string, Router = App) {
  window.history.replaceState(null, "", `/index.html${search}`);
  await act(async () => {
    await startPage({ Router });
  });
  await act(async () => new Promise((r) => setTimeout(r, 20)));
}

beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
  errors = [];
  warnings = [];
  console.error = (...a: unknown[]) => void errors.push(a);
  console.warn = (...a: unknown[]) => void warnings.push(a);
});

afterEach(async () => {
  Object.assign(console, consoleMethods);
  resetDebugLogForTests();
  resetAnalyticsForTests();
  await resetCrashReportingForTests();
  localStorage.clear();
  document.documentElement.className = "";
  document.body.innerHTML = "";
});

describe("page start-up", () => {
  it("moves a legacy key once, then mounts the app with the stored theme", async () => {
    localStorage.setItem("access_key", "qk_legacy");
    localStorage.setItem("quillo.app-theme", "dark");
    const bridge = fakeBridge({ migrate_desktop_credential: ok(`native-v1:${"c".repeat(64)}`) });
    await start("");
    expect(bridge.callsOf("migrate_desktop_credential")).toHaveLength(1);
    expect(document.querySelector("[data-testid=app]")).not.toBeNull();
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(document.documentElement.classList.contains("recorder-window")).toBe(false);
    expect(localStorage.getItem("access_key")).toBeNull();
    const first = bridge.callsOf("analytics_state_apply")[0]!;
    expect((first.args.op as { op: string }).op).toBe("ensureFirstLaunch");
    expect((first.args.op as { at: string }).at).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("mounts after a failed migration and a failed first-launch record, with warnings only", async () => {
    localStorage.setItem("access_key", "qk_legacy");
    const bridge = fakeBridge({
      migrate_desktop_credential: fail("Desktop credential lock failed."),
      analytics_state_apply: fail("Analytics state is unavailable."),
      get_desktop_context: fail("no context"),
    });
    await start("");
    expect(bridge.callsOf("migrate_desktop_credential")).toHaveLength(1);
    expect(document.querySelector("[data-testid=app]")).not.toBeNull();
    expect(localStorage.getItem("access_key")).toBeNull();
    expect(localStorage.getItem("quillo.credential-reference")).toBeNull();
    const warned = warnings.map((w) => w[0]);
    expect(warned).toContain("[analytics] ensureFirstLaunch failed");
    expect(warned).toContain("[analytics] startup failed");
  });

  it.each([
    { search: "?window=recorder", classes: ["recorder-window", "recorder-window"] },
    { search: "?window=capture-picker", classes: ["recorder-window", "capture-picker-window"] },
    { search: "?window=", classes: ["recorder-window", "-window"] },
  ])("marks the secondary window $search", async ({ search, classes }) => {
    fakeBridge();
    await start(search);
    for (const c of classes) expect(document.documentElement.classList.contains(c)).toBe(true);
  });

  it("shows the restart screen when storage fails during the migration, in any window", async () => {
    fakeBridge();
    const getItem = vi.spyOn(localStorage, "getItem").mockImplementation((key: string) => {
      if (key === "quillo.credential-reference") throw new Error("storage broken");
      return null;
    });
    try {
      await start("?window=recorder");
    } finally {
      getItem.mockRestore();
    }
    expect(document.body.textContent).toContain("Quillo needs to restart");
    expect(errors.some((e) => e[0] === "Could not move desktop sign-in to Keychain.")).toBe(true);
  });

  it.each(["", "?window=recorder"])(
    "shows the restart screen in %j when storage refuses the theme's write, with the theme drawn",
    async (search) => {
      const bridge = fakeBridge();
      localStorage.setItem("quillo.app-theme", "dark");
      const setItem = vi.spyOn(localStorage, "setItem").mockImplementation((key: string) => {
        if (key === "quillo.app-theme") throw new Error("QuotaExceededError");
      });
      try {
        await start(search);
      } finally {
        setItem.mockRestore();
      }
      expect(document.body.textContent).toContain("Quillo needs to restart");
      expect(document.querySelector("[data-testid=app]")).toBeNull();
      expect(document.documentElement.classList.contains("dark")).toBe(true);
      const logged = errors.find((e) => e[0] === "Could not move desktop sign-in to Keychain.");
      expect((logged?.[1] as Error).message).toBe("QuotaExceededError");
      expect(bridge.callsOf("migrate_desktop_credential")).toHaveLength(0);
    },
  );

  it("logs the missing root and shows nothing", async () => {
    fakeBridge();
    document.body.innerHTML = "";
    await start("");
    const logged = errors.find((e) => e[0] === "Could not move desktop sign-in to Keychain.");
    expect((logged?.[1] as Error).message).toBe("Missing #root element");
    expect(document.body.textContent).toBe("");
  });

  it.each([
    { search: "", restart: true },
    { search: "?window=recorder", restart: false },
  ])("a render error in $search shows the restart screen only in the main window", async ({ search, restart }) => {
    fakeBridge();
    await start(search, Broken);
    expect(document.body.textContent?.includes("Quillo needs to restart")).toBe(restart);
    expect(errors.some((e) => typeof e[0] === "string" && /^\[(main|recorder)\] error boundary$/.test(e[0]))).toBe(true);
  });

  it("the restart screen's button reloads the page", async () => {
    fakeBridge();
    await start("", Broken);
    const reload = vi.fn();
    const original = window.location.reload;
    Object.defineProperty(window.location, "reload", { value: reload, configurable: true });
    try {
      const button = [...document.querySelectorAll("button")].find((b) => b.textContent === "Reload Quillo")!;
      await act(async () => button.click());
      expect(reload).toHaveBeenCalledOnce();
    } finally {
      Object.defineProperty(window.location, "reload", { value: original, configurable: true });
    }
  });
});

export type { FakeBridgeHandle };
