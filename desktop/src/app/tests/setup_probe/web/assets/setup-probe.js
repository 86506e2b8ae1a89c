// A page for the real program's set-up checks. Every window reports its label once it loads. The
// main window drains the app-control queue when it loads and on every wake-up, reporting each
// request it claims and the answer to its completion; a stop-recording request stands for an
// installed update: it writes the relaunch marker and restarts the program. Flow errors of
// shortcuts are reported too. A press held on the main window and moved 6 pixels drags the latest
// screenshot artifact out as a file, as the screenshot pages do: a drag copy is prepared, the native
// drag started with it, and both steps are reported.
const label = new URLSearchParams(window.location.search).get("window");
const bridge = window.webkit.messageHandlers.quillo;
const call = (command, args) => bridge.postMessage({ command, args: args || {} });
// Nothing more to draw: the hidden windows' pages may load.
bridge.postMessage({ shell: "mounted" });
const report = (text) => call("shell_page_ready", { label: text });

let draining = null;
async function drainOnce() {
  for (;;) {
    const claimed = await call("claim_app_control_request");
    if (!claimed.ok || claimed.value === null) return;
    const request = claimed.value;
    await report("claimed:" + request.action.kind);
    const done = await call("complete_app_control_request", { id: request.id });
    await report("completed:" + JSON.stringify(done));
    if (request.action.kind === "stop-recording") {
      await call("prepare_updater_relaunch");
      await call("shell:process.restart");
    }
  }
}
function drain() {
  draining = (draining || Promise.resolve()).then(drainOnce);
}

if (label === null) {
  window.addEventListener("quillo:event", (e) => {
    const { event, payload } = e.detail;
    if (event === "quillo-app-control-pending") drain();
    if (event === "quillo-screenshot-flow-error") void report("flow-error:" + payload.message);
  });
}
if (label === null) {
  let pressed = null;
  let dragging = false;
  window.addEventListener("pointerdown", (e) => {
    pressed = { x: e.screenX, y: e.screenY };
  });
  window.addEventListener("pointerup", () => {
    pressed = null;
  });
  window.addEventListener("pointermove", async (e) => {
    if (!pressed || dragging || (e.buttons & 1) === 0) return;
    if (Math.hypot(e.screenX - pressed.x, e.screenY - pressed.y) < 6) return;
    dragging = true;
    const latest = await call("get_latest_screenshot_artifact");
    if (!latest.ok || latest.value === null) return void report("drag-failed:no artifact");
    const prepared = await call("prepare_screenshot_drag_file", { artifactId: latest.value.artifactId });
    if (!prepared.ok) return void report("drag-failed:" + JSON.stringify(prepared.error));
    await report("drag-path:" + prepared.value);
    const ended = await call("shell:drag.start_drag", { item: [prepared.value], mode: "copy" });
    await report("drag-ended:" + JSON.stringify(ended));
    await call("cleanup_old_screenshot_drag_files");
    dragging = false;
    pressed = null;
  });
}
report(label).then(() => {
  if (label === null) drain();
});
