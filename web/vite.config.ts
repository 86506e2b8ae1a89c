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
        // The funnel reports form their own chunk, loaded by the windows that send them.
        manualChunks: (id: string) => (/[\\/]src[\\/]lib[\\/]analyticsFunnel\.ts$/.test(id) ? "quillo-analytics" : undefined),
      },
    },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
