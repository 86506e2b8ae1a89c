// A page for the real program's set-up checks. Every window reports its label once it loads. The
// main window drains the app-control queue when it loads and on every wake-up, reporting each
// request it claims and the answer to its completion; a stop-recording request stands for an
// installed update: it writes the relaunch marker and restarts the program. Flow errors of
// shortcuts are reported too.
const label = new URLSearchParams(window.location.search).get("window");
const bridge = window.webkit.messageHandlers.quillo;
const call = (command, args) => bridge.postMessage({ command, args: args || {} });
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
report(label).then(() => {
  if (label === null) drain();
});
