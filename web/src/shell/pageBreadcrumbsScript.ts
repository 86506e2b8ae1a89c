// The script the desktop program's crash-reporting plugin runs at document start in every web
// view, built on its own (no imports at run time, no exports) into crash-page-script.js.
import { installPageBreadcrumbs } from "./pageBreadcrumbs";

type Handler = { postMessage(message: unknown): Promise<{ ok: boolean; error?: unknown } | undefined> };
const channel = (window as unknown as { webkit?: { messageHandlers?: { quillo?: Handler } } }).webkit?.messageHandlers?.quillo;

installPageBreadcrumbs(window, async (breadcrumb) => {
  if (!channel) throw new Error("The Quillo desktop bridge is not available in this page.");
  const answer = await channel.postMessage({ command: "shell:crash.breadcrumb", args: { breadcrumb } });
  if (!answer?.ok) throw answer?.error ?? new Error("The breadcrumb was not taken.");
});
