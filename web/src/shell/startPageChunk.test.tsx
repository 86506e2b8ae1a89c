// The shell's start-up does not wait for the user interface's chunk: its calls go out while that
// chunk (React, the UI kit, the router) is still loading, and the page mounts once it is there.
import { act } from "react";
import { expect, it, vi } from "vitest";
import { fakeBridge } from "../testing/fakeBridge";
import { startPage } from "./startPage";
import { AnnounceMounted } from "./AnnounceMounted";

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

// Stands in for the window router, which says when the window's app is on the page.
function App() {
  return (
    <>
      <p data-testid="app">app</p>
      <AnnounceMounted />
    </>
  );
}

it("makes its start-up calls before the user interface's chunk has loaded, then mounts and says so", async () => {
  document.body.innerHTML = '<div id="root"></div>';
  const bridge = fakeBridge();
  const started = startPage({ Router: App });
  await vi.waitFor(() => expect(bridge.callsOf("analytics_state_apply")).toHaveLength(1), { timeout: 10_000 });
  expect(document.querySelector("[data-testid=app]")).toBeNull();
  expect(bridge.mounted).toEqual([]);
  chunk.arrive();
  await act(async () => {
    await started;
  });
  expect(document.querySelector("[data-testid=app]")).not.toBeNull();
  // The shell hears once that the interface is up, so the hidden windows' pages may load.
  expect(bridge.mounted).toEqual([null]);
  // The chunk's first import is transformed on the spot, slow on a busy machine.
}, 60_000);
