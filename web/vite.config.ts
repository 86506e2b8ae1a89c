import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The pages are served from our own URI scheme, so every asset URL is relative.
export default defineConfig({
  base: "./",
  plugins: [react(), tailwindcss()],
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
