// Builds the pages once for the suite and serves them from a loopback static server.
import { createReadStream, existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { extname, join, normalize } from "node:path";
import type { TestProject } from "vitest/node";
import { build } from "vite";
import { PAGES_DIR, WEB_DIR } from "./paths";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

let server: Server | null = null;

declare module "vitest" {
  export interface ProvidedContext {
    pagesUrl: string;
  }
}

export async function setup(project: TestProject): Promise<void> {
  if (process.env.QUILLO_PW_SKIP_BUILD !== "1" || !existsSync(join(PAGES_DIR, "index.html"))) {
    await build({
      root: WEB_DIR,
      configFile: join(WEB_DIR, "vite.pw.config.ts"),
      logLevel: "error",
      build: { outDir: PAGES_DIR },
    });
  }
  server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(PAGES_DIR, path);
    if (!file.startsWith(PAGES_DIR) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Cache-Control": "no-store" });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((r) => server!.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (address === null || typeof address === "string") throw new Error("the static server has no port");
  project.provide("pagesUrl", `http://127.0.0.1:${address.port}`);
}

export async function teardown(): Promise<void> {
  await new Promise<void>((r) => (server ? server.close(() => r()) : r()));
}
