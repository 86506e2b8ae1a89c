import { defineConfig } from "vite";

// The end-to-end probe page of the command surface (built by the program's tests only).
export default defineConfig({
  root: "e2e",
  base: "./",
  build: { outDir: "../dist-e2e", emptyOutDir: true, assetsDir: "assets", target: "safari16", modulePreload: { polyfill: false } },
});
