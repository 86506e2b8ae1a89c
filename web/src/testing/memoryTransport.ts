// A crash-report transport that keeps every envelope in memory, as the ingest service would get it.
import { createTransport, type BrowserOptions } from "@sentry/browser";

export interface MemoryTransport {
  transport: NonNullable<BrowserOptions["transport"]>;
  bodies: string[];
}

export function memoryTransport(): MemoryTransport {
  const bodies: string[] = [];
  const decoder = new TextDecoder();
  return {
    bodies,
    transport: (options) =>
      createTransport(options, async (request) => {
        bodies.push(typeof request.body === "string" ? request.body : decoder.decode(request.body));
        return { statusCode: 200 };
      }),
  };
}
