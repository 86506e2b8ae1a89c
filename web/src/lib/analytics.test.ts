import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeBridge, fail, ok } from "../testing/fakeBridge";
import {
  createOutcomeCapture,
  filterOutgoingEvent,
  initProductAnalytics,
  observeRecordingStatus,
  observeScreenshotUpload,
  resetAnalyticsForTests,
  secondsBetween,
  selectIntent,
  setAnalyticsUserSource,
  startAnalyticsIdentity,
  storedSignedInUser,
  syncAnalyticsIdentity,
  type AnalyticsClient,
  type AnalyticsUser,
  type OutgoingEvent,
} from "./analytics";
import { reportScreenshotCopied } from "./analyticsFunnel";
import { resetIntentRecordForTests } from "./intentRecord";
import { resetDebugLogForTests } from "./debugLog";

// A client whose persisted identified id is shared, as local storage is between windows.
const persisted = { userId: null as string | null };
let calls: string[] = [];
let captured: Array<{ event: string; properties: Record<string, unknown> }> = [];

function fakeClient(): AnalyticsClient {
  return {
    register: (p) => void calls.push(`register ${JSON.stringify(p)}`),
    unregister: (n) => void calls.push(`unregister ${n}`),
    identify: (s, p) => {
      calls.push(`identify ${s} ${JSON.stringify(p)}`);
      persisted.userId = s;
    },
    reset: () => {
      calls.push("reset");
      persisted.userId = null;
    },
    identifiedId: () => persisted.userId,
    reload: () => {},
    save: () => void calls.push("save"),
    capture: (event, properties) => {
      calls.push(`capture ${event}`);
      captured.push({ event, properties });
    },
  };
}

let user: AnalyticsUser | null = null;
const ALICE: AnalyticsUser = { id: "u1", vantrelSubject: "sub-alice", createdAt: "2026-12-01T00:00:00.000Z" };
const BOB: AnalyticsUser = { id: "u2", vantrelSubject: "sub-bob", createdAt: null };
const SETTINGS = { projectKey: "phc_test", ingestionOrigin: "http://127.0.0.1:9", interfaceOrigin: "" };

async function startClient(): Promise<void> {
  await initProductAnalytics({ settings: SETTINGS, createClient: async () => fakeClient() });
  calls = [];
}

beforeEach(() => {
  persisted.userId = null;
  calls = [];
  captured = [];
  user = null;
  setAnalyticsUserSource(() => user);
});

afterEach(() => {
  resetAnalyticsForTests();
  resetIntentRecordForTests();
  resetDebugLogForTests();
  localStorage.clear();
  vi.useRealTimers();
});

describe("outgoing filter", () => {
  it.each<{ name: string; event: OutgoingEvent; expected: OutgoingEvent }>([
    {
      name: "a property outside the event's list is dropped",
      event: { event: "recording_started", uuid: "x", properties: { mode: "zoom", duration_seconds: 3, $current_url: "quillo://x", app: "quillo", $lib: "web" } },
      expected: { event: "recording_started", uuid: "x", properties: { mode: "zoom", app: "quillo", $lib: "web" } },
    },
    {
      name: "an event not in the table keeps standard and common properties only",
      event: { event: "custom_thing", properties: { mode: "zoom", surface: "desktop", distinct_id: "d" } },
      expected: { event: "custom_thing", properties: { surface: "desktop", distinct_id: "d" } },
    },
    {
      name: "person properties keep app_version and created_at",
      event: {
        event: "$identify",
        properties: { $set: { app_version: "0.5.200", email: "a@b.c" }, $set_once: { created_at: "t", name: "n" } },
        $set: { app_version: "0.5.200", email: "a@b.c" },
        $set_once: { created_at: "t", $initial_referrer: "r" },
      },
      expected: {
        event: "$identify",
        properties: { $set: { app_version: "0.5.200" }, $set_once: { created_at: "t" } },
        $set: { app_version: "0.5.200" },
        $set_once: { created_at: "t" },
      },
    },
  ])("$name", ({ event, expected }) => {
    expect(filterOutgoingEvent(event)).toEqual(expected);
  });

  it("leaves an absent event absent", () => {
    expect(filterOutgoingEvent(null)).toBeNull();
  });
});

describe("identity", () => {
  it.each([
    {
      name: "signing out resets to a new anonymous identity",
      before: "sub-alice",
      now: null,
      expected: ["reset", "save", "unregister intent", 'register {"app":"quillo","surface":"desktop","version":"0.5.200"}', "save"],
    },
    {
      name: "a second user resets before identifying",
      before: "sub-alice",
      now: BOB,
      expected: ["reset", "save", "unregister intent", 'register {"app":"quillo","surface":"desktop","version":"0.5.200"}', "save", 'identify sub-bob {"app_version":"0.5.200"}', "save"],
    },
    {
      name: "a first sign-in identifies with the person properties",
      before: null,
      now: ALICE,
      expected: ["unregister intent", 'register {"app":"quillo","surface":"desktop","version":"0.5.200"}', "save", 'identify sub-alice {"app_version":"0.5.200","created_at":"2026-12-01T00:00:00.000Z"}', "save"],
    },
  ])("$name", async ({ before, now, expected }) => {
    await startClient();
    persisted.userId = before;
    user = now;
    syncAnalyticsIdentity();
    expect(calls).toEqual(expected);
  });

  it("makes no client call when nothing changed, and registers a new intent when another window answered", async () => {
    await startClient();
    user = ALICE;
    syncAnalyticsIdentity();
    calls = [];
    syncAnalyticsIdentity();
    expect(calls).toEqual([]);
    localStorage.setItem("quillo.intent", JSON.stringify({ answered: true, intent: "tutorials", setupDismissed: false }));
    syncAnalyticsIdentity();
    expect(calls.filter((c) => !c.startsWith("save"))).toEqual([
      'register {"app":"quillo","surface":"desktop","version":"0.5.200","intent":"tutorials"}',
      'identify sub-alice {"app_version":"0.5.200","created_at":"2026-12-01T00:00:00.000Z"}',
    ]);
  });

  it("picks up another window's sign-out on the identity event", async () => {
    const bridge = fakeBridge();
    await startClient();
    user = ALICE;
    await startAnalyticsIdentity();
    calls = [];
    user = null;
    bridge.push("quillo-analytics-identity-changed");
    expect(calls[0]).toBe("reset");
  });

  it("sends nothing and loads no client when the build has no project key", async () => {
    let made = 0;
    await initProductAnalytics({ settings: { ...SETTINGS, projectKey: "" }, createClient: async () => (made++, fakeClient()) });
    user = ALICE;
    syncAnalyticsIdentity();
    expect(made).toBe(0);
    expect(calls).toEqual([]);
  });

  it("announces a chosen intent to every window", async () => {
    const bridge = fakeBridge({ "shell:event.emit": ok(null) });
    await startClient();
    await selectIntent("screenshots");
    expect(bridge.callsOf("shell:event.emit").map((c) => c.args.event)).toEqual(["quillo-analytics-identity-changed"]);
    expect(JSON.parse(localStorage.getItem("quillo.intent")!)).toEqual({ answered: true, intent: "screenshots", setupDismissed: false });
  });

  it.each([
    { name: "matching scope", scope: "https://quillo.app\nREF", found: true },
    { name: "another web origin", scope: "https://other.app\nREF", found: false },
    { name: "another key", scope: `https://quillo.app\nnative-v1:${"b".repeat(64)}`, found: false },
  ])("finds the stored user only with its scope: $name", ({ scope, found }) => {
    const reference = `native-v1:${"a".repeat(64)}`;
    localStorage.setItem("quillo.credential-reference", reference);
    localStorage.setItem("quillo.auth-user", JSON.stringify({ id: "u1", vantrelSubject: "s", createdAt: null, scope: scope.replace("REF", reference) }));
    expect(storedSignedInUser("https://quillo.app") !== null).toBe(found);
  });
});

describe("secondsBetween", () => {
  it.each([
    ["2026-01-01T00:00:00.000Z", "2026-01-01T00:01:00.400Z", 60],
    ["2026-01-01T00:00:00.000Z", "2026-01-01T00:00:00.500Z", 1],
    ["2026-01-01T00:01:00.000Z", "2026-01-01T00:00:00.000Z", 0],
    ["not a time", "2026-01-01T00:00:00.000Z", 0],
    ["2026-01-01T00:00:00.000Z", "", 0],
  ])("%s → %s is %i", (from, to, seconds) => {
    expect(secondsBetween(from, to)).toBe(seconds);
  });
});

describe("outcome captures", () => {
  it("an outcome made for one account sends nothing after a switch", async () => {
    await startClient();
    user = ALICE;
    const capture = createOutcomeCapture();
    user = BOB;
    expect(await capture("share_created", { media_type: "recording" })).toBe(false);
    user = ALICE;
    expect(await capture("share_created", { media_type: "recording" })).toBe(true);
    expect(captured.map((c) => c.event)).toEqual(["share_created"]);
  });

  it("a copied screenshot is counted once, and only the first copy ever is a first value", async () => {
    const seen = new Set<string>();
    let firstValue = false;
    fakeBridge();
    const { setBridgeForTests } = await import("../shell/bridge");
    setBridgeForTests({
      async postMessage({ command, args }) {
        const op = args.op as { op: string; id?: string };
        if (command !== "analytics_state_apply") return { ok: true, value: null };
        if (op.op === "rememberArtifact") {
          const changed = !seen.has(op.id!);
          seen.add(op.id!);
          return { ok: true, value: { changed, state: {} } };
        }
        const changed = op.op === "markFirstValue" && !firstValue;
        firstValue = true;
        return { ok: true, value: { changed, state: { firstLaunchAt: "2026-12-01T00:00:00.000Z" } } };
      },
    });
    try {
      await startClient();
      await reportScreenshotCopied({ artifactId: "sht_a", captureKind: "region", byteSize: 10 });
      await reportScreenshotCopied({ artifactId: "sht_a", captureKind: "region", byteSize: 10 });
      await reportScreenshotCopied({ artifactId: "sht_b", captureKind: "display", byteSize: 20 });
    } finally {
      setBridgeForTests(null);
    }
    expect(captured.map((c) => `${c.event} ${String(c.properties.capture_kind ?? c.properties.value_type)}`)).toEqual([
      "screenshot_copied area",
      "first_value_completed screenshot_copied",
      "screenshot_copied fullscreen",
    ]);
  });
});

describe("screenshot upload observer", () => {
  it("counts a finished upload as a share and an activation, once, with the capture made when it began", async () => {
    const bridge = fakeBridge({ analytics_state_apply: [ok({ changed: true, state: {} }), ok({ changed: false, state: {} })] });
    await startClient();
    user = ALICE;
    const activated: unknown[] = [];
    const artifact = (state: string) => ({ artifactId: "sht_a", uploadState: { state } });
    observeScreenshotUpload(artifact("idle"), (c) => activated.push(c));
    observeScreenshotUpload(artifact("uploading"), (c) => activated.push(c));
    observeScreenshotUpload(artifact("uploaded"), (c) => activated.push(c));
    observeScreenshotUpload(artifact("uploaded"), (c) => activated.push(c));
    await vi.waitFor(() => expect(activated).toHaveLength(1));
    expect(bridge.callsOf("analytics_state_apply").map((c) => c.args.op)).toEqual([{ op: "rememberArtifact", id: "share:upload:screenshot:sht_a" }]);
    expect(captured).toEqual([{ event: "share_created", properties: { media_type: "screenshot", operation: "upload", source: "capture" } }]);
    observeScreenshotUpload({ artifactId: "sht_b", uploadState: { state: "failed" } }, () => {});
    await vi.waitFor(() => expect(captured.map((c) => c.event)).toEqual(["share_created", "share_failed"]));
  });
});

describe("recording outcome observer", () => {
  const snapshot = (over: Record<string, unknown>) =>
    ok({ recordingId: "rec_a", clientRequestId: null, status: "recording", exitCode: null, finishedAtUnixMs: null, captureElapsedMs: 0, captureStartedAtUnixMs: 1, zoomMode: false, ...over });

  it.each([
    {
      name: "an upload still pending is checked every second until it finishes",
      answers: [snapshot({ status: "uploadpending", finishedAtUnixMs: 5 }), snapshot({ status: "uploadpending", finishedAtUnixMs: 5 }), snapshot({ status: "finalized", finishedAtUnixMs: 5, exitCode: 0, captureElapsedMs: 2500 })],
      events: ["recording_started standard", "recording_completed standard", "share_created"],
      checks: 3,
    },
    {
      name: "a zoom-mode recording never sends share events",
      answers: [snapshot({ status: "finalized", finishedAtUnixMs: 5, exitCode: 0, zoomMode: true, captureElapsedMs: 1000 })],
      events: ["recording_started zoom", "recording_completed zoom"],
      checks: 1,
    },
    {
      name: "a stop with a non-zero exit code is not a completed recording",
      answers: [snapshot({ status: "stopped", finishedAtUnixMs: 5, exitCode: 1 })],
      events: ["recording_started standard"],
      checks: 1,
    },
    {
      name: "a failure after uploading began is also a failed share",
      answers: [snapshot({ status: "uploading" }), snapshot({ status: "failed", finishedAtUnixMs: 5 })],
      events: ["recording_started standard", "recording_failed standard", "share_failed"],
      checks: 2,
    },
    {
      name: "a snapshot of another recording settles the record",
      answers: [snapshot({ recordingId: "rec_other" })],
      events: [],
      checks: 1,
    },
  ])("$name", async ({ answers, events, checks }) => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ get_recording_status: answers });
    await startClient();
    observeRecordingStatus({ kind: "recording", recording_id: "rec_a" });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(captured.map((c) => [c.event, c.properties.mode].filter(Boolean).join(" "))).toEqual(events);
    expect(bridge.callsOf("get_recording_status")).toHaveLength(checks);
  });

  it("a recording canceled by event sends nothing further, and a failed check settles it with a warning", async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ get_recording_status: [snapshot({ status: "uploadpending", finishedAtUnixMs: 5 })] });
    await startClient();
    observeRecordingStatus({ kind: "uploading", recording_id: "rec_a" });
    await vi.advanceTimersByTimeAsync(10);
    observeRecordingStatus({ kind: "canceled", recording_id: "rec_a" });
    observeRecordingStatus({ kind: "recording", recording_id: "rec_a" });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bridge.callsOf("get_recording_status")).toHaveLength(1);

    bridge.answer("get_recording_status", fail("Recording process state is unavailable."));
    observeRecordingStatus({ kind: "recording", recording_id: "rec_b" });
    await vi.advanceTimersByTimeAsync(5_000);
    expect(bridge.callsOf("get_recording_status")).toHaveLength(2);
  });
});
