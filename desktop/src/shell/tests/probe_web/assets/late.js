// A page that takes its time: it draws its colour and says it has mounted 1.5 s after loading.
setTimeout(() => {
  document.body.style.background = "rgb(0, 128, 255)";
  const bridge = window.webkit.messageHandlers.quillo;
  bridge.postMessage({ command: "shell_page_ready", args: { label: "drawn" } }).then(() => bridge.postMessage({ shell: "mounted" }));
}, 1500);
