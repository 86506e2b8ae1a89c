// A window whose close request comes to its page, which closes the window itself once it has
// finished what must not be lost.
import { invoke } from "./bridge";
import { CLOSE_REQUESTED_EVENT, listen, type UnlistenFn } from "./events";

export { CLOSE_REQUESTED_EVENT };

// From now on the window's close button only sends the event; the page decides.
export async function interceptClose(onRequest: () => void): Promise<UnlistenFn> {
  const stop = await listen(CLOSE_REQUESTED_EVENT, () => onRequest());
  try {
    await invoke("shell:window.intercept_close");
  } catch (e) {
    stop();
    throw e;
  }
  return stop;
}

export function destroyWindow(): Promise<unknown> {
  return invoke("shell:window.destroy");
}
