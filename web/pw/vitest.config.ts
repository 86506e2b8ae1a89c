import { defineConfig } from "vitest/config";

// The browser suite: built pages in Chromium through playwright-core, one browser at a time.
export default defineConfig({
  test: {
    root: new URL("..", import.meta.url).pathname,
    include: ["pw/**/*.pw.test.ts"],
    environment: "node",
    globalSetup: ["pw/globalSetup.ts"],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
