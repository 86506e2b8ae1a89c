// A page that takes its time: 1.5 s after loading it draws its colour over the whole window, says
// so (its outline, for a see-through window without a compositing manager) and says it has mounted.
setTimeout(async () => {
  document.body.style.background = "rgb(0, 128, 255)";
  const bridge = window.webkit.messageHandlers.quillo;
  const whole = { x: 0, y: 0, width: window.innerWidth, height: window.innerHeight, radius: 0 };
  await bridge.postMessage({ command: "shell:window.set_outline", args: { shapes: [whole], fill: { red: 0, green: 128, blue: 255 } } });
  await bridge.postMessage({ command: "shell_page_ready", args: { label: "drawn" } });
  bridge.postMessage({ shell: "mounted" });
}, 1500);
