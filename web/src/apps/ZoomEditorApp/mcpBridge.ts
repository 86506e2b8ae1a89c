// The editor page's end of the automation server: it listens for tool calls sent to this window,
// tells the desktop program when it listens and when it stops, and answers every call that
// carries a request id exactly once.
import { recordDebugLog } from "../../lib/debugLog";
import { commands } from "../../shell/generated/commands";
import type { JsonValue } from "../../shell/bridge";
import { errorMessage } from "../../shell/errors";
import { CLOSE_REQUESTED_EVENT, listen, type UnlistenFn } from "../../shell/events";
import { ARGS_NOT_OBJECT, BLANK_RECORDING_ID, isPlainObject, McpToolError, runTool, type ToolContext } from "./mcpTools";

export const MCP_REQUEST_EVENT = "quillo-zoom-mcp-request";
export const MCP_LOG_CATEGORY = "zoom.editor.mcp";

// Names this page to the desktop program, so a late "not ready" of a page that was replaced
// cannot take readiness away from the page that replaced it.
const PAGE_INSTANCE = `zoom-editor-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;

// Readiness reports of the whole page go one after another, in the order they were made.
let readinessChain: Promise<void> = Promise.resolve();

export function reportReadiness(ready: boolean): Promise<void> {
  readinessChain = readinessChain.then(async () => {
    try {
      const r = await commands.zoomMcpReady(ready, PAGE_INSTANCE);
      if (r.status === "error") throw new Error(errorMessage(r.error));
    } catch (error) {
      recordDebugLog("warn", MCP_LOG_CATEGORY, "Could not report MCP bridge readiness", { ready, error: errorMessage(error) });
    }
  });
  return readinessChain;
}

export async function handleMcpRequest(payload: unknown, ctx: ToolContext): Promise<void> {
  if (!isPlainObject(payload) || typeof payload.requestId !== "string") {
    recordDebugLog("warn", MCP_LOG_CATEGORY, "Dropped an MCP request with no request id", { payload });
    return;
  }
  const requestId = payload.requestId;
  const tool = typeof payload.tool === "string" ? payload.tool : "";
  let result: unknown = null;
  let error: string | null = null;
  try {
    const id = payload.recordingId;
    if (id !== null && id !== undefined && (typeof id !== "string" || id.trim() === "")) throw new McpToolError(BLANK_RECORDING_ID);
    const args = payload.args ?? {};
    if (!isPlainObject(args)) throw new McpToolError(ARGS_NOT_OBJECT);
    result = await runTool(tool, (id as string | null | undefined) ?? null, args, ctx);
  } catch (failure) {
    error = errorMessage(failure, "The tool call failed.");
    if (!(failure instanceof McpToolError)) recordDebugLog("warn", MCP_LOG_CATEGORY, "An MCP tool call failed", { tool, error });
    result = null;
  }
  try {
    const r = await commands.zoomMcpRespond(requestId, (result ?? null) as JsonValue, error);
    if (r.status === "error") throw new Error(errorMessage(r.error));
  } catch (failure) {
    recordDebugLog("warn", MCP_LOG_CATEGORY, "Could not deliver an MCP tool result", { requestId, error: errorMessage(failure) });
  }
}

// Starts listening; the returned stop reports "not ready" and drops every subscription.
export function startMcpBridge(ctx: ToolContext): () => void {
  let stopped = false;
  let stopRequests: UnlistenFn | null = null;
  let stopClose: UnlistenFn | null = null;
  const notReady = () => void reportReadiness(false);

  listen(MCP_REQUEST_EVENT, (e) => void handleMcpRequest(e.payload, ctx)).then(
    (stop) => {
      if (stopped) return stop();
      stopRequests = stop;
      void reportReadiness(true);
    },
    (error: unknown) => recordDebugLog("warn", MCP_LOG_CATEGORY, "Could not report MCP bridge readiness", { ready: true, error: errorMessage(error) }),
  );
  // Only watched: the report does not hold the close up.
  listen(CLOSE_REQUESTED_EVENT, notReady).then(
    (stop) => (stopped ? stop() : (stopClose = stop)),
    () => {},
  );
  window.addEventListener("pagehide", notReady);

  return () => {
    if (stopped) return;
    stopped = true;
    window.removeEventListener("pagehide", notReady);
    stopRequests?.();
    stopClose?.();
    notReady();
  };
}
