import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fail, fakeBridge, ok, type FakeAnswer, type FakeBridgeHandle } from "../../../testing/fakeBridge";
import { flushTimers, renderPage, unmountPage } from "../../../testing/renderPage";
import { OfflineSearchCard } from "./OfflineSearchCard";

const STATUS = {
  enabled: true,
  indexed: 3,
  total: 3,
  pending: 0,
  failed: 0,
  indexing: false,
  discovering: false,
  error: null,
  model: { ready: true, downloading: false, downloadedBytes: 0, totalBytes: 0, error: null },
  videos: { recordings: 1, indexedFrames: 4, totalFrames: 4, failedFrames: 0, pendingFrames: 0, pendingRecordings: 0 },
};

let container: HTMLElement;
let bridge: FakeBridgeHandle;

async function mount(answers: Record<string, FakeAnswer | FakeAnswer[]>, delays: Record<string, number | number[]> = {}, initial?: boolean) {
  bridge = fakeBridge(answers, { delays });
  container = await renderPage(<OfflineSearchCard initial={initial} />);
}
const toggle = async () => {
  await act(async () => container.querySelector<HTMLElement>("[role=switch]")!.click());
  await flushTimers();
};
const checked = () => container.querySelector("[role=switch]")?.getAttribute("aria-checked");

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  unmountPage();
  vi.useRealTimers();
});

describe("OfflineSearchCard", () => {
  it("saves run in the order of the changes and only the latest decides the switch", async () => {
    await mount(
      {
        get_screenshot_settings: ok({ offlineSearchEnabled: false }),
        update_screenshot_settings: [ok({ offlineSearchEnabled: true }), ok({ offlineSearchEnabled: false })],
        get_screenshot_search_status: ok({ ...STATUS, enabled: false }),
      },
      { update_screenshot_settings: [2_000, 2_000] },
    );
    expect(checked()).toBe("false");
    await toggle();
    await toggle();
    expect(checked()).toBe("false");
    await flushTimers(2_000);
    // The first answer (true) arrived while a later change was pending: it did not flip the switch.
    expect(checked()).toBe("false");
    expect(bridge.callsOf("update_screenshot_settings").map((c) => c.args.patch)).toEqual([{ offlineSearchEnabled: true }, { offlineSearchEnabled: false }]);
    await flushTimers(2_000);
    expect(checked()).toBe("false");
  });

  it("a failed save shows the fallback text and loads the stored value again", async () => {
    await mount({
      get_screenshot_settings: [ok({ offlineSearchEnabled: false }), ok({ offlineSearchEnabled: false })],
      update_screenshot_settings: fail(""),
      get_screenshot_search_status: ok(STATUS),
    });
    await toggle();
    expect(container.textContent).toContain("Could not save offline search.");
    expect(checked()).toBe("false");
    expect(bridge.callsOf("get_screenshot_settings")).toHaveLength(2);
  });

  it("shows Starting and polls every second until the status says search is on", async () => {
    await mount({ get_screenshot_search_status: [ok({ ...STATUS, enabled: false }), ok({ ...STATUS, enabled: false }), ok(STATUS)] }, {}, true);
    expect(container.textContent).toContain("Starting");
    await flushTimers(1_000);
    await flushTimers(1_000);
    expect(container.textContent).toContain("Up to date");
    const asked = bridge.callsOf("get_screenshot_search_status").length;
    await flushTimers(3_000);
    expect(bridge.callsOf("get_screenshot_search_status")).toHaveLength(asked);
  });

  it("a retry that fails shows its fallback and reads the status again", async () => {
    await mount(
      {
        get_screenshot_search_status: ok({ ...STATUS, model: { ...STATUS.model, ready: false, error: "Could not download the search model." } }),
        prepare_screenshot_search: fail(""),
      },
      {},
      true,
    );
    const retry = [...container.querySelectorAll("button")].find((b) => b.textContent?.trim() === "Retry")!;
    const before = bridge.callsOf("get_screenshot_search_status").length;
    await act(async () => retry.click());
    await flushTimers();
    expect(container.textContent).toContain("Could not set up offline search.");
    expect(bridge.callsOf("get_screenshot_search_status").length).toBeGreaterThan(before);
  });
});
