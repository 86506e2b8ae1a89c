// Renders a page or view for Vitest inside the providers the page shell gives it, and lets fake
// timers and answers run.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";
import { TooltipProvider } from "../components";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root | null = null;
let host: HTMLElement | null = null;

export async function renderPage(element: ReactElement): Promise<HTMLElement> {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root!.render(<TooltipProvider>{element}</TooltipProvider>));
  await flushTimers();
  return host;
}

export function unmountPage(): void {
  act(() => root?.unmount());
  host?.remove();
  root = null;
  host = null;
}

// Small steps around the wait, so that answers and the renders they cause settle.
export async function flushTimers(ms = 0): Promise<void> {
  await act(async () => {
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
    if (ms) await vi.advanceTimersByTimeAsync(ms);
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
  });
}
