// The editor's own window: its close request comes to the page, which closes the window itself.
import { invoke, listen, type UnlistenFn } from "../../shell";
import { CLOSE_REQUESTED_EVENT } from "../../shell/events";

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
