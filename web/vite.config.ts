import { defineConfig } from "vitest/config";
import { build, type Plugin, type Rollup } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The script that the desktop program runs at document start in every web view: one classic
// script with nothing to load, so it is built on its own and lands beside the pages.
export const PAGE_SCRIPT_FILE = "crash-page-script.js";
function pageScript(): Plugin {
  return {
    name: "quillo-page-script",
    apply: "build",
    async generateBundle() {
      const built = (await build({
        configFile: false,
        logLevel: "error",
        build: {
          write: false,
          target: "safari16",
          minify: true,
          lib: { entry: "src/shell/pageBreadcrumbsScript.ts", formats: ["iife"], name: "quilloPageScript", fileName: () => PAGE_SCRIPT_FILE },
        },
      })) as Rollup.RollupOutput | Rollup.RollupOutput[];
      const chunk = (Array.isArray(built) ? built : [built]).flatMap((b) => b.output).find((o) => o.type === "chunk");
      if (!chunk || chunk.type !== "chunk") throw new Error("the page script was not built");
      this.emitFile({ type: "asset", fileName: PAGE_SCRIPT_FILE, source: chunk.code });
    },
  };
}

// The pages are served from our own URI scheme, so every asset URL is relative.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss(), pageScript()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // The web view is a known WebKitGTK; no legacy targets and no module-preload polyfill fetches.
    target: "safari16",
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        // The funnel reports are their own lazily loaded chunk, named for what they are.
        chunkFileNames: (chunk: { facadeModuleId?: string | null }) =>
          /[\\/]src[\\/]lib[\\/]analyticsFunnel\.ts$/.test(chunk.facadeModuleId ?? "") ? "assets/quillo-analytics-[hash].js" : "assets/[name]-[hash].js",
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
