// The moments a window's state may have moved on while the user looked elsewhere: it gets the
// focus, or its page becomes visible again. Returns the removal.
export function onWindowShown(handler: () => void): () => void {
  const onFocus = () => handler();
  const onVisible = () => {
    if (document.visibilityState === "visible") handler();
  };
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVisible);
  return () => {
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVisible);
  };
}
