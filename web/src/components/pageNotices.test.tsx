import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { noticeId, pageNotices } from "./pageNotices";
import { resetToastsForTests, Toaster } from "./Toast";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

async function toaster() {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<Toaster />));
  return {
    items: () => [...document.body.querySelectorAll("li")],
    bar: () => document.body.querySelector("[role=progressbar]"),
  };
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  resetToastsForTests();
});

describe("page notices", () => {
  it("a loading notice shows its share in a bar without a close button, and its outcome replaces it in place", async () => {
    const t = await toaster();
    const id = noticeId("zoom-save");
    const cancel = vi.fn();
    await act(async () => pageNotices.loading(id, "Encoding 30/60 frames… (50%)", { progress: 0.5, action: { label: "Cancel", onClick: cancel } }));
    expect(t.items()).toHaveLength(1);
    expect(t.bar()?.getAttribute("aria-valuenow")).toBe("50");
    expect(t.items()[0]!.querySelector("button[aria-label=Close]")).toBeNull();
    await act(async () => pageNotices.loading(id, "Finalizing MP4… (100%)", { progress: 1 }));
    expect(t.items()).toHaveLength(1);
    expect(t.bar()?.getAttribute("aria-valuenow")).toBe("100");
    await act(async () => pageNotices.success(id, "Video saved", { description: "clip.mp4" }));
    expect(t.items()).toHaveLength(1);
    expect(t.items()[0]!.textContent).toContain("Video saved");
    expect(t.items()[0]!.textContent).toContain("clip.mp4");
    expect(t.bar()).toBeNull();
    expect(t.items()[0]!.querySelector("button[aria-label=Close]")).not.toBeNull();
  });

  it("names notices with the prefix and a page-wide counter, and keeps different ids apart", async () => {
    const t = await toaster();
    const a = noticeId("zoom-share");
    const b = noticeId("zoom-link");
    expect(a).toMatch(/^zoom-share-\d+$/);
    expect(Number(b.split("-").at(-1))).toBe(Number(a.split("-").at(-1)) + 1);
    await act(async () => {
      pageNotices.error(a, "Export failed.");
      pageNotices.success(b, "Link copied");
    });
    expect(t.items().map((li) => li.textContent)).toEqual([expect.stringContaining("Export failed."), expect.stringContaining("Link copied")]);
  });
});
