import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const WEB_DIR = resolve(dirname(fileURLToPath(import.meta.url)), "..");
export const BUILD_DIR = resolve(process.env.QUILLO_BUILD_DIR ?? join(WEB_DIR, "..", "build"));
export const PAGES_DIR = join(BUILD_DIR, "web-pw");
export const SCREENSHOT_DIR = join(BUILD_DIR, "screenshots");
export const INGEST_FAKE = join(BUILD_DIR, "tests", "support", "quillo-crash-ingest-fake");
export const CHROMIUM = process.env.QUILLO_CHROMIUM ?? "/usr/bin/chromium";
