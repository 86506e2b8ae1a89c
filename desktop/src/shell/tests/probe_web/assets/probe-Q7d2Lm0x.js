// Reports this page's window label through the shell's test command, then checks that an inline
// script (not in the policy's digests) was blocked.
const label = new URLSearchParams(window.location.search).get("window");
const bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo;
const inline = document.createElement("script");
inline.textContent = "window.__inlineRan = true;";
document.head.appendChild(inline);
window.addEventListener("quillo:event", (e) => {
  if (e.detail && e.detail.event === "probe-echo" && bridge) {
    bridge.postMessage({ command: "shell_page_ready", args: { label: "event:" + JSON.stringify(e.detail.payload) } });
  }
});
if (bridge) {
  // Nothing more to draw: the hidden windows' pages may load.
  bridge.postMessage({ shell: "mounted" });
  bridge.postMessage({ command: "shell_page_ready", args: { label } }).then(() => {
    if (window.__inlineRan) bridge.postMessage({ command: "shell_page_ready", args: { label: "inline-script-ran" } });
  });
}
