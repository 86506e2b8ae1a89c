// WebKitGTK starts GStreamer lazily, and its first WebCodecs use fails (or crashes the web
// process) unless a media call has started it already; one cheap query per page does that.
let started = false;

export function startMediaStack(): void {
  if (started || typeof document === "undefined") return;
  started = true;
  document.createElement("video").canPlayType('video/mp4; codecs="avc1.640033"');
}
