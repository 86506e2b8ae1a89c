import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Button } from "./Button";
import { SegmentedControl } from "./SegmentedControl";
import { Toaster, toast, resetToastsForTests } from "./Toast";
import { ProgressBar } from "./ProgressBar";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

async function mount(node: React.ReactNode) {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(node));
  return host;
}

afterEach(() => {
  act(() => root?.unmount());
  host?.remove();
  resetToastsForTests();
});

describe("UI kit", () => {
  it("a busy button takes no clicks and says it is busy, keeping its label for its width", async () => {
    const click = vi.fn();
    const el = await mount(
      <Button busy onClick={click}>
        Upload
      </Button>,
    );
    const button = el.querySelector("button")!;
    expect(button.disabled).toBe(true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.textContent).toContain("Upload");
    button.click();
    expect(click).not.toHaveBeenCalled();
  });

  it("a segmented control keeps its choice when the chosen segment is clicked again", async () => {
    const change = vi.fn();
    const el = await mount(
      <SegmentedControl
        aria-label="Mode"
        value="a"
        onValueChange={change}
        options={[
          { value: "a", label: "A" },
          { value: "b", label: "B" },
        ]}
      />,
    );
    const [a, b] = [...el.querySelectorAll("button")];
    await act(async () => a!.click());
    expect(change).not.toHaveBeenCalled();
    await act(async () => b!.click());
    expect(change).toHaveBeenCalledWith("b");
  });

  it.each([
    [150, "100"],
    [-3, "0"],
    [42.4, "42"],
  ])("a progress bar clamps %s to %s%%", async (value, shown) => {
    const el = await mount(<ProgressBar value={value} showPercent label="Export" />);
    expect(el.textContent).toContain(`${shown}%`);
  });

  it("toasts shown from outside any component appear in the toaster", async () => {
    const el = await mount(<Toaster />);
    await act(async () => void toast({ title: "Saved", description: "In your library", tone: "success" }));
    expect(el.ownerDocument.body.textContent).toContain("Saved");
    expect(el.ownerDocument.body.textContent).toContain("In your library");
  });
});
