import { afterEach, describe, expect, it } from "vitest";
import { setBridgeForTests, type Bridge } from "../shell/bridge";
import {
  CHECK_INTERVAL_MS,
  FOCUS_CHECK_MIN_GAP_MS,
  createUpdateStore,
  shellUpdateDeps,
  updateBadge,
  updateMenuItem,
  type UpdateHandle,
  type UpdateState,
  type UpdateStoreDeps,
} from "./updateStore";

// A controllable shell: what the next checks answer, a virtual clock and interval, and a log.
function fakeShell() {
  let now = 1_000_000;
  let intervalFn: (() => void) | null = null;
  const focus = new EventTarget();
  const visibility = Object.assign(new EventTarget(), { visibilityState: "visible" as DocumentVisibilityState });
  const calls: string[] = [];
  const logs: { level: string; category: string; message: string; data?: Record<string, unknown> }[] = [];
  const reports: { source: string; extra: Record<string, unknown> }[] = [];
  const published: { version: string | null } = { version: null };
  let checkError: unknown = null;
  let installError: unknown = null;
  let prepareError: unknown = null;
  let restartError: unknown = null;
  let gate: Promise<void> | null = null;
  const handle = (version: string): UpdateHandle => ({
    currentVersion: "0.5.200",
    version,
    async downloadAndInstall() {
      calls.push("install");
      if (installError !== null) throw installError;
    },
    async close() {
      calls.push("close");
    },
  });
  const deps: UpdateStoreDeps = {
    buildVersion: "0.5.200",
    async updaterProxy() {
      calls.push("proxy");
      return null;
    },
    async check(proxy) {
      calls.push(`check:${proxy}`);
      if (gate) await gate;
      if (checkError !== null) throw checkError;
      return published.version ? handle(published.version) : null;
    },
    async prepareUpdaterRelaunch() {
      calls.push("prepare");
      if (prepareError !== null) throw prepareError;
    },
    async restart() {
      calls.push("restart");
      if (restartError !== null) throw restartError;
    },
    log: (level, category, message, data) => logs.push({ level, category, message, data }),
    report: (source, _error, extra) => reports.push({ source, extra }),
    now: () => now,
    setInterval: (fn) => {
      intervalFn = fn;
      return 1;
    },
    clearInterval: () => {
      intervalFn = null;
    },
    focusTarget: focus,
    visibilityTarget: visibility as unknown as Document,
  };
  return {
    deps,
    calls,
    logs,
    reports,
    publish: (v: string | null) => (published.version = v),
    failChecks: (e: unknown) => (checkError = e),
    failInstall: (e: unknown) => (installError = e),
    failPrepare: (e: unknown) => (prepareError = e),
    failRestart: (e: unknown) => (restartError = e),
    hold() {
      let open!: () => void;
      gate = new Promise((r) => (open = r));
      return () => {
        gate = null;
        open();
      };
    },
    advance: (ms: number) => (now += ms),
    tick: () => intervalFn?.(),
    hasInterval: () => intervalFn !== null,
    focus: () => focus.dispatchEvent(new Event("focus")),
    visibility(state: DocumentVisibilityState) {
      visibility.visibilityState = state;
      visibility.dispatchEvent(new Event("visibilitychange"));
    },
    checks: () => calls.filter((c) => c.startsWith("check")).length,
  };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function started(shell = fakeShell()) {
  const store = createUpdateStore(shell.deps);
  const seen: UpdateState[] = [];
  const stop = store.subscribe(() => seen.push(store.getSnapshot()));
  return { shell, store, seen, stop };
}

describe("update checks", () => {
  it("shows checking, then up to date, when nothing is published", async () => {
    const { shell, store, seen } = started();
    await settle();
    expect(shell.checks()).toBe(1); // the silent check at start
    const check = store.checkForUpdate();
    expect(updateMenuItem(store.getSnapshot()).label).toBe("Checking for updates");
    expect(updateMenuItem(store.getSnapshot()).disabled).toBe(true);
    await check;
    expect(updateMenuItem(store.getSnapshot())).toMatchObject({ label: "Quillo is up to date", icon: "check", action: "check" });
    expect(updateBadge(store.getSnapshot())).toBeNull();
    expect(seen.map((s) => s.checkState)).toContain("checking");
    expect(shell.calls.filter((c) => c === "close")).toHaveLength(0);
  });

  it("checks on focus only after five minutes, and on becoming visible", async () => {
    const { shell } = started();
    await settle();
    shell.advance(FOCUS_CHECK_MIN_GAP_MS - 1);
    shell.focus();
    await settle();
    expect(shell.checks()).toBe(1);
    shell.advance(1);
    shell.focus();
    await settle();
    expect(shell.checks()).toBe(2);
    shell.advance(FOCUS_CHECK_MIN_GAP_MS);
    shell.visibility("hidden");
    await settle();
    expect(shell.checks()).toBe(2);
    shell.visibility("visible");
    await settle();
    expect(shell.checks()).toBe(3);
    expect(shell.logs.filter((l) => l.message === "Checking for updates").map((l) => l.level)).toEqual(["debug", "debug", "debug"]);
  });

  it("checks every thirty minutes while watched and stops with the last subscriber", async () => {
    const { shell, stop } = started();
    await settle();
    shell.publish("0.5.201");
    shell.tick();
    await settle();
    expect(shell.checks()).toBe(2);
    expect(CHECK_INTERVAL_MS).toBe(1_800_000);
    stop();
    expect(shell.hasInterval()).toBe(false);
    shell.advance(FOCUS_CHECK_MIN_GAP_MS);
    shell.focus();
    await settle();
    expect(shell.checks()).toBe(2);
  });

  it("keeps a silent failure quiet", async () => {
    const shell = fakeShell();
    shell.failChecks("The update server answered with status 503.");
    const { store } = started(shell);
    await settle();
    expect(updateMenuItem(store.getSnapshot()).label).toBe("Check for updates");
    expect(shell.reports).toEqual([]);
    expect(shell.logs.find((l) => l.message === "Update check failed")).toMatchObject({
      level: "debug",
      data: { error: "The update server answered with status 503.", silent: true },
    });
  });

  it("shows a visible failure with the error's text or the fallback", async () => {
    for (const [error, text] of [
      ["The update manifest is invalid: missing field `version`", "The update manifest is invalid: missing field `version`"],
      [new Error(""), "Could not check for updates."],
    ] as const) {
      const shell = fakeShell();
      const { store } = started(shell);
      await settle();
      shell.failChecks(error);
      await store.checkForUpdate();
      expect(store.getSnapshot()).toMatchObject({ checkState: "failed", updateError: text });
      expect(updateMenuItem(store.getSnapshot())).toMatchObject({ label: "Update check failed", icon: "alert", tooltip: text });
      expect(shell.reports).toEqual([{ source: "updater-check", extra: { silent: false } }]);
    }
  });

  it("waits for a silent check in flight, then checks again for the user", async () => {
    const shell = fakeShell();
    const release = shell.hold();
    const { store } = started(shell);
    const visible = store.checkForUpdate();
    await settle();
    expect(shell.checks()).toBe(1);
    expect(store.getSnapshot().checkState).toBe("checking");
    release();
    await visible;
    expect(shell.checks()).toBe(2);
    expect(store.getSnapshot().checkState).toBe("up-to-date");
  });

  it("shows the badge and the menu item for a newer version", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    const { store } = started(shell);
    await settle();
    expect(updateBadge(store.getSnapshot())).toEqual({
      label: "Update",
      accessibleName: "Install Quillo v0.5.201",
      tooltip: "Quillo v0.5.201 is available",
      loading: false,
      outlined: false,
    });
    expect(updateMenuItem(store.getSnapshot())).toMatchObject({ label: "Update to v0.5.201", icon: "download", action: "install" });
    expect(store.getSnapshot().checkState).toBe("idle");
    expect(shell.calls.filter((c) => c === "close")).toHaveLength(1);
  });
});

describe("installing", () => {
  it("installs from a fresh check, marks the relaunch and restarts", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    const { store } = started(shell);
    await settle();
    shell.calls.length = 0;
    const install = store.installUpdate();
    expect(updateBadge(store.getSnapshot())?.loading).toBe(true);
    expect(updateMenuItem(store.getSnapshot())).toMatchObject({ label: "Installing update", disabled: true, icon: "spinner" });
    await install;
    expect(shell.calls).toEqual(["proxy", "check:null", "install", "close", "prepare", "restart"]);
    expect(shell.logs.map((l) => `${l.category} ${l.message}`)).toContain("update.relaunch Relaunching after update");
  });

  it("ends up to date when the release was withdrawn", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    const { store } = started(shell);
    await settle();
    shell.publish(null);
    await store.installUpdate();
    expect(store.getSnapshot()).toEqual({ availableVersion: null, checkState: "up-to-date", installState: "idle", updateError: null });
    expect(updateBadge(store.getSnapshot())).toBeNull();
    expect(shell.calls).not.toContain("install");
  });

  it("offers a retry after a failed download, with the error as tooltip", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    const { store } = started(shell);
    await settle();
    shell.failInstall("The update download was incomplete.");
    await store.installUpdate();
    expect(updateBadge(store.getSnapshot())).toMatchObject({
      label: "Retry update",
      tooltip: "The update download was incomplete.",
      outlined: true,
      loading: false,
    });
    expect(updateMenuItem(store.getSnapshot())).toMatchObject({
      label: "Retry update to v0.5.201",
      icon: "alert",
      tooltip: "The update download was incomplete.",
    });
    expect(shell.reports).toEqual([{ source: "updater-install", extra: { currentVersion: "0.5.200", targetVersion: "0.5.201" } }]);
    expect(shell.calls).not.toContain("restart");
    // A later silent check turns the failure back into an offer.
    shell.advance(FOCUS_CHECK_MIN_GAP_MS);
    shell.focus();
    await settle();
    expect(store.getSnapshot()).toMatchObject({ installState: "idle", updateError: null, availableVersion: "0.5.201" });
  });

  it("restarts even when the relaunch marker cannot be written", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    shell.failPrepare("HOME is unavailable.");
    const { store } = started(shell);
    await settle();
    await store.installUpdate();
    expect(shell.calls).toContain("restart");
    expect(shell.logs.find((l) => l.message === "Could not mark updater relaunch")).toMatchObject({
      level: "warn",
      data: { error: "HOME is unavailable." },
    });
  });

  it("reports a failed restart with the fallback text", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    shell.failRestart({});
    const { store } = started(shell);
    await settle();
    await store.installUpdate();
    expect(store.getSnapshot()).toMatchObject({
      installState: "failed",
      updateError: "Update installed, but Quillo could not relaunch.",
    });
    expect(shell.reports.map((r) => r.source)).toEqual(["updater-relaunch"]);
  });

  it("lets a second install request wait for the first", async () => {
    const shell = fakeShell();
    shell.publish("0.5.201");
    shell.failRestart("no");
    const { store } = started(shell);
    await settle();
    await Promise.all([store.installUpdate(), store.installUpdate()]);
    expect(shell.calls.filter((c) => c === "install")).toHaveLength(1);
  });
});

describe("the shell's updater", () => {
  afterEach(() => setBridgeForTests(null));

  it("passes the proxy to the check and the handle to install and release", async () => {
    const sent: { command: string; args: Record<string, unknown> }[] = [];
    const answers: Record<string, unknown> = {
      updater_proxy: "http://proxy.example:3128",
      "shell:updater.check": { rid: 7, currentVersion: "0.5.200", version: "0.5.201", date: null, body: "" },
      "shell:updater.download_and_install": null,
      "shell:resources.close": null,
    };
    const bridge: Bridge = {
      async postMessage(message) {
        sent.push(message);
        return { ok: true, value: answers[message.command] ?? null };
      },
    };
    setBridgeForTests(bridge);
    const deps = shellUpdateDeps();
    const proxy = await deps.updaterProxy();
    const handle = await deps.check(proxy);
    expect(handle?.version).toBe("0.5.201");
    await handle?.downloadAndInstall();
    await handle?.close();
    expect(sent.map((m) => [m.command, m.args])).toEqual([
      ["updater_proxy", {}],
      ["shell:updater.check", { proxy: "http://proxy.example:3128" }],
      ["shell:updater.download_and_install", { rid: 7 }],
      ["shell:resources.close", { rid: 7 }],
    ]);
  });
});
