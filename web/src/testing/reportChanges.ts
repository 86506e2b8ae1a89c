// Built into the end-to-end pages only: tells the test what `describe` gives whenever that
// changes, after any change to the page and, unless asked not to, a few times a second and on
// resizes for what moves without one (layout, timers). `describe` gives null to say nothing yet.
import { invoke } from "../shell/bridge";

export function reportChanges(describe: () => string | null, options: { poll?: boolean } = {}): () => void {
  let last = "";
  const send = () => {
    const text = describe();
    if (text === null || text === last) return;
    last = text;
    void invoke("shell_page_ready", { label: text }).catch(() => undefined);
  };
  new MutationObserver(send).observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
  if (options.poll !== false) {
    window.addEventListener("resize", send);
    setInterval(send, 250);
  }
  send();
  return send;
}
