// The shell's start-up does not wait for the user interface's chunk: its calls go out while that
// chunk (React, the UI kit, the router) is still loading, and the page mounts once it is there.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { fakeBridge } from "../testing/fakeBridge";
import { startPage } from "./startPage";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const chunk = vi.hoisted(() => {
  let arrive = () => {};
  const arrived = new Promise<void>((resolve) => (arrive = resolve));
  return { arrive: () => arrive(), arrived };
});

vi.mock("./mountPage", async (importOriginal) => {
  await chunk.arrived;
  return importOriginal();
});

function App() {
  return <p data-testid="app">app</p>;
}

it("makes its start-up calls before the user interface's chunk has loaded, then mounts", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  const bridge = fakeBridge();
  const started = startPage({ Router: App });
  await vi.waitFor(() => expect(bridge.callsOf("analytics_state_apply")).toHaveLength(1));
  expect(document.querySelector("[data-testid=app]")).toBeNull();
  chunk.arrive();
  await act(async () => {
    await started;
  });
  expect(document.querySelector("[data-testid=app]")).not.toBeNull();
});
