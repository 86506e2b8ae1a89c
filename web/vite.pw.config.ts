import { defineConfig, mergeConfig } from "vite";
import base from "./vite.config";

// The pages as shipped plus the browser tests' own entries (the UI kit's gallery and a page that
// fails while rendering), built into the build folder; never part of the program.
export default mergeConfig(
  base,
  defineConfig({
    build: {
      emptyOutDir: true,
      rollupOptions: {
        input: {
          index: "index.html",
          gallery: "pw/pages/gallery.html",
          crash: "pw/pages/crash.html",
          debugReport: "pw/pages/debugReport.html",
          compositorProbes: "pw/pages/compositorProbes.html",
        },
      },
    },
  }),
);
