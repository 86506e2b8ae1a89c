// Driver of zoom_preview_webkit, evaluated in the editor page once it has loaded: plays the take
// in the editor and the same stream in a <video> element, alternating, and counts new frames in
// one-second windows: the editor's uploads of a full-size frame (a VideoFrame or its luma plane)
// to WebGL, the <video>'s presented frames. Two last phases time the preview's draws, each made
// to finish before the next, and find the most updates a second the web view shows at all.
(() => {
  if (window.__benchStarted || document.readyState !== "complete") return;
  window.__benchStarted = true;
  const cfg = window.__benchConfig;
  const bridge = window.webkit.messageHandlers.quillo;
  const report = (out) => bridge.postMessage({ command: "bench_report", args: { text: JSON.stringify(out) } });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (what, limitMs, label) => {
    const end = performance.now() + limitMs;
    for (;;) {
      const v = what();
      if (v) return v;
      if (performance.now() > end) throw new Error(`timed out waiting for ${label}`);
      await sleep(50);
    }
  };
  const button = (name) => [...document.querySelectorAll("button")].find((b) => b.getAttribute("aria-label") === name || b.textContent.trim() === name);

  const stamps = [];
  const uploadMs = [];
  const frameWidth = (args) => {
    const s = args.length === 6 ? args[5] : null;
    if (s) return s.displayWidth ?? s.codedWidth ?? s.width ?? 0;
    return args.length === 9 ? args[3] : 0;
  };
  const wrap = (name, widthOf) => {
    const original = WebGLRenderingContext.prototype[name];
    WebGLRenderingContext.prototype[name] = function (...args) {
      const t0 = performance.now();
      const r = original.apply(this, args);
      if (widthOf(args) >= cfg.width) {
        stamps.push(performance.now());
        uploadMs.push(performance.now() - t0);
      }
      return r;
    };
  };
  wrap("texImage2D", frameWidth);
  wrap("texSubImage2D", (args) => (args.length === 9 ? args[4] : 0));

  // Where a frame's time goes: decoder outputs, plane copies, and how late the page's own timers run
  // (a busy main thread).
  const decoded = [];
  const copyMs = [];
  const lateMs = [];
  if (typeof VideoDecoder !== "undefined") {
    const Original = VideoDecoder;
    window.VideoDecoder = class extends Original {
      constructor(init) {
        super({ ...init, output: (frame) => (decoded.push(performance.now()), init.output(frame)) });
      }
    };
  }
  if (typeof VideoFrame !== "undefined") {
    const copy = VideoFrame.prototype.copyTo;
    VideoFrame.prototype.copyTo = function (...args) {
      const t0 = performance.now();
      const p = copy.apply(this, args);
      p.then(() => copyMs.push(performance.now() - t0), () => {});
      return p;
    };
  }
  // Animation frames per second: the page's own drawing rate.
  const rafRate = async (ms) => {
    let n = 0;
    let on = true;
    const step = () => {
      n++;
      if (on) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    await sleep(ms);
    on = false;
    return (n * 1000) / ms;
  };
  const rafs = { idle: [], playing: [] };
  // The most updates a second this web view shows when anything at all changes on every animation
  // frame (a small block's colour): without a GPU each update costs the compositor far more than a
  // <video> frame does, so this is the ceiling of any drawing the page does itself.
  async function pageUpdateCeiling(ms) {
    const block = document.createElement("div");
    block.style.cssText = "position:fixed;right:0;bottom:0;width:40px;height:40px;z-index:99999";
    document.body.append(block);
    let n = 0;
    let on = true;
    const step = () => {
      block.style.background = `rgb(${n++ % 256},64,128)`;
      if (on) requestAnimationFrame(step);
    };
    requestAnimationFrame(step);
    await sleep(ms);
    on = false;
    block.remove();
    return (n * 1000) / ms;
  }
  let tickAt = performance.now();
  setInterval(() => {
    const now = performance.now();
    lateMs.push(now - tickAt - 10);
    tickAt = now;
  }, 10);

  const windows = (list, from, n) => Array.from({ length: n }, (_, i) => list.filter((t) => t >= from + i * 1000 && t < from + (i + 1) * 1000).length);
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length === 0 ? null : s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };

  async function editorRun() {
    const back = button("Back 5 s");
    for (let i = 0; i < Math.ceil(cfg.seconds / 5) + 2; i++) {
      back.click();
      await sleep(100);
    }
    await sleep(500);
    rafs.idle.push(await rafRate(1000));
    stamps.length = 0;
    button("Play").click();
    await until(() => document.querySelector("main[data-playing=true]"), 30_000, "the editor to play");
    // The first second warms the decoder; the next ones are counted.
    const from = performance.now() + 1000;
    await sleep(1500);
    rafs.playing.push(await rafRate(cfg.seconds * 1000 - 500));
    button("Pause")?.click();
    await sleep(300);
    return windows(stamps, from, cfg.seconds);
  }

  // A fresh element for every try: GStreamer sometimes never starts one under load. Frames are
  // counted from the start; the windows begin a second after it played.
  async function startPeer() {
    for (let attempt = 1; ; attempt++) {
      const v = document.createElement("video");
      const shown = [];
      v.muted = true;
      v.playsInline = true;
      v.preload = "auto";
      v.style.cssText = "position:fixed;left:0;top:0;width:1280px;height:720px;z-index:99999";
      v.src = peerBlob;
      document.body.append(v);
      if (typeof v.requestVideoFrameCallback === "function") {
        const onFrame = (now) => {
          shown.push(now);
          if (v.isConnected) v.requestVideoFrameCallback(onFrame);
        };
        v.requestVideoFrameCallback(onFrame);
      } else {
        let last = 0;
        const poll = () => {
          const q = v.getVideoPlaybackQuality();
          const total = q.totalVideoFrames - q.droppedVideoFrames;
          for (; last < total; last++) shown.push(performance.now());
          if (v.isConnected) requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      }
      void v.play().catch(() => {});
      try {
        await until(() => v.readyState >= 2 && !v.paused && v.currentTime > 0, 20_000, "the <video> to play");
        return { v, shown };
      } catch (error) {
        v.remove();
        if (attempt === 3) throw error;
      }
    }
  }

  let peerBlob = null;
  async function peerRun() {
    peerBlob ??= URL.createObjectURL(await (await fetch(cfg.peerUrl)).blob());
    const { v, shown } = await startPeer();
    const from = performance.now() + 1000;
    await sleep((cfg.seconds + 1) * 1000 + 200);
    v.pause();
    v.remove();
    return windows(shown, from, cfg.seconds);
  }

  // Draw cost: every draw of the preview's frame program read back one pixel, so it finishes.
  async function drawRun() {
    const draws = [];
    const original = WebGLRenderingContext.prototype.drawArrays;
    const pixel = new Uint8Array(4);
    WebGLRenderingContext.prototype.drawArrays = function (...args) {
      const t0 = performance.now();
      const r = original.apply(this, args);
      this.readPixels(0, 0, 1, 1, this.RGBA, this.UNSIGNED_BYTE, pixel);
      if (this.canvas.isConnected) draws.push(performance.now() - t0);
      return r;
    };
    await editorRun().catch(() => []);
    WebGLRenderingContext.prototype.drawArrays = original;
    return draws;
  }

  (async () => {
    await until(() => document.querySelector("main[data-zoom-state=ready]"), 180_000, "the take to open");
    await sleep(1000);
    const all = { editor: [], peer: [] };
    for (let r = 0; r < cfg.runs; r++) {
      // Alternate the order so neither side always runs on a warmer machine.
      for (const which of r % 2 === 0 ? ["editor", "peer"] : ["peer", "editor"]) all[which].push(...(which === "editor" ? await editorRun() : await peerRun()));
    }
    const uploads = median(uploadMs);
    const decodedWindows = windows(decoded, performance.now() - 12_000, 10);
    const late = [...lateMs].sort((a, b) => a - b);
    const draws = await drawRun();
    const ceiling = await pageUpdateCeiling(4000);
    const e = median(all.editor);
    const p = median(all.peer);
    report({
      editorFps: e,
      peerFps: p,
      ratio: p ? e / p : null,
      editorWindows: all.editor,
      peerWindows: all.peer,
      uploadMs: uploads,
      drawMs: median(draws),
      copyMs: median(copyMs),
      animationFramesPerSecond: { idle: median(rafs.idle), playing: median(rafs.playing), pageUpdateCeiling: ceiling },
      decodedPerSecondLastRun: decodedWindows,
      timerLateMsP50: late[Math.floor(late.length / 2)] ?? null,
      timerLateMsP90: late[Math.floor(late.length * 0.9)] ?? null,
      draws: draws.length,
      userAgent: navigator.userAgent,
    });
  })().catch((error) => report({ error: `${error}`, stack: error && error.stack ? String(error.stack) : null }));
})();
