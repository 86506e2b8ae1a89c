// The real analytics library against a sink on the loopback interface: what leaves the page.
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { gunzipSync } from "node:zlib";
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";
import { captureProductEvent, initProductAnalytics, resetAnalyticsForTests, setAnalyticsUserSource, syncAnalyticsIdentity } from "./analytics";
import { resetDebugLogForTests } from "./debugLog";
import { resetIntentRecordForTests } from "./intentRecord";

interface Received {
  path: string;
  events: Array<Record<string, unknown>>;
}

let server: Server;
let origin = "";
const received: Received[] = [];

function decode(req: IncomingMessage, body: Buffer): Array<Record<string, unknown>> {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  let raw = body;
  if (url.searchParams.get("compression") === "gzip-js" || (raw[0] === 0x1f && raw[1] === 0x8b)) raw = gunzipSync(raw);
  let text = raw.toString("utf8");
  if (text.startsWith("data=")) text = Buffer.from(decodeURIComponent(text.slice(5)), "base64").toString("utf8");
  if (text.trim() === "") return [];
  const value = JSON.parse(text) as unknown;
  if (Array.isArray(value)) return value as Array<Record<string, unknown>>;
  const v = value as { batch?: unknown };
  return Array.isArray(v.batch) ? (v.batch as Array<Record<string, unknown>>) : [value as Record<string, unknown>];
}

// The web view's own user agent; the library drops events from agents it takes for robots.
const WEBKITGTK_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";

beforeAll(async () => {
  Object.defineProperty(window.navigator, "userAgent", { value: WEBKITGTK_AGENT, configurable: true });
  Object.defineProperty(window.navigator, "webdriver", { value: false, configurable: true });
  server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
      try {
        received.push({ path, events: req.method === "POST" ? decode(req, Buffer.concat(chunks)) : [] });
      } catch {
        received.push({ path, events: [] });
      }
      res.writeHead(200, {
        "Access-Control-Allow-Origin": req.headers.origin ?? "*",
        "Access-Control-Allow-Credentials": "true",
        "Access-Control-Allow-Headers": "*",
        "Content-Type": "application/json",
      });
      res.end(JSON.stringify({ status: 1 }));
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(async () => {
  await new Promise<void>((resolve) => server.close(() => resolve()));
});

afterEach(() => {
  resetAnalyticsForTests();
  resetIntentRecordForTests();
  resetDebugLogForTests();
  localStorage.clear();
  received.length = 0;
});

const sentEvents = () => received.filter((r) => r.path.startsWith("/e")).flatMap((r) => r.events);

describe("analytics on the wire", () => {
  it("sends gated events to the ingestion origin under /e/ with denied and unlisted properties stripped", async () => {
    setAnalyticsUserSource(() => ({ id: "u1", vantrelSubject: "sub-loop", createdAt: "2026-12-01T00:00:00.000Z" }));
    await initProductAnalytics({ settings: { projectKey: "phc_loopbacktestkey", ingestionOrigin: origin, interfaceOrigin: "" } });
    syncAnalyticsIdentity();
    await captureProductEvent("recording_completed", {
      mode: "standard",
      duration_seconds: 2.5,
      file_path: "/home/u/take.mp4",
      $current_url: "quillo://app/index.html?secret=1",
      $set: { app_version: "0.5.200", email: "someone@example.org" },
    });
    await vi.waitFor(() => expect(sentEvents().map((e) => e.event)).toContain("recording_completed"), { timeout: 15_000, interval: 100 });
    const event = sentEvents().find((e) => e.event === "recording_completed")!;
    const props = event.properties as Record<string, unknown>;
    expect(props).toMatchObject({ mode: "standard", duration_seconds: 2.5, app: "quillo", surface: "desktop", version: "0.5.200", distinct_id: "sub-loop" });
    expect(props.$set).toEqual({ app_version: "0.5.200" });
    for (const gone of ["file_path", "$current_url", "$pathname", "$host", "$referrer", "$initial_referrer"]) expect(props).not.toHaveProperty(gone);
    const identify = sentEvents().find((e) => e.event === "$identify");
    expect(identify?.$set).toEqual({ app_version: "0.5.200", created_at: "2026-12-01T00:00:00.000Z" });
    expect(Object.keys((identify?.$set_once as object | undefined) ?? {}).filter((k) => !["app_version", "created_at"].includes(k))).toEqual([]);
    // No flag, configuration or script requests: only event batches.
    expect(received.every((r) => r.path.startsWith("/e") || r.path.startsWith("/i/v0/e"))).toBe(true);
  }, 20_000);

  it("sends nothing when the build has no project key", async () => {
    setAnalyticsUserSource(() => ({ id: "u1", vantrelSubject: "sub-loop", createdAt: null }));
    await initProductAnalytics({ settings: { projectKey: "", ingestionOrigin: origin, interfaceOrigin: "" } });
    syncAnalyticsIdentity();
    await captureProductEvent("recording_started", { mode: "zoom" });
    await new Promise((r) => setTimeout(r, 4_000));
    expect(received).toEqual([]);
  }, 10_000);
});
