// The browser side of the page tests: Chromium through playwright-core, the built pages from the
// suite's static server, the fake command bridge in every page, and screenshots of page states in
// both themes under the build folder.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import { installFakeBridge, STARTUP_ANSWERS, type FakeAnswer, type FakeBridgeScript, type FakeCall } from "../src/testing/fakeBridge";
import { CHROMIUM, SCREENSHOT_DIR } from "./paths";

export type Theme = "light" | "dark";

let browser: Browser | null = null;

export async function launchBrowser(): Promise<Browser> {
  if (browser) return browser;
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    // No GPU on CI; the sandbox needs user namespaces that containers often lack.
    args: ["--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--font-render-hinting=none"],
  });
  return browser;
}

export async function closeBrowser(): Promise<void> {
  await browser?.close();
  browser = null;
}

export interface OpenOptions {
  // Commands answered beyond the start-up ones every page asks.
  answers?: Record<string, FakeAnswer | FakeAnswer[]>;
  delays?: FakeBridgeScript["delays"];
  keyed?: FakeBridgeScript["keyed"];
  theme?: Theme;
  viewport?: { width: number; height: number };
  // Stored in the page's local storage before its first script.
  storage?: Record<string, string>;
  reducedMotion?: boolean;
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  // Every request the page made that did not go to the static server.
  foreignRequests: string[];
  // Errors thrown in the page and console lines.
  pageErrors: string[];
  consoleLines: string[];
  calls(): Promise<FakeCall[]>;
  push(event: string, payload?: unknown): Promise<void>;
  answer(command: string, answer: FakeAnswer | FakeAnswer[]): Promise<void>;
  answerKeyed(command: string, key: string, answer: FakeAnswer): Promise<void>;
  close(): Promise<void>;
}

export function pageUrl(path: string): string {
  return `${inject("pagesUrl")}/${path.replace(/^\//, "")}`;
}

// Opens a built page (as "index.html?window=recorder" or "pw/pages/gallery.html").
export async function openPage(path: string, options: OpenOptions = {}): Promise<OpenedPage> {
  const b = await launchBrowser();
  const context = await b.newContext({
    viewport: options.viewport ?? { width: 1040, height: 720 },
    deviceScaleFactor: 1,
    reducedMotion: options.reducedMotion === false ? "no-preference" : "reduce",
  });
  const storage = { ...(options.storage ?? {}) };
  if (options.theme) storage["quillo.app-theme"] = options.theme;
  await context.addInitScript((entries: Record<string, string>) => {
    // Only on the first load: a reload keeps what the page stored itself.
    if (sessionStorage.getItem("__quilloSeeded")) return;
    sessionStorage.setItem("__quilloSeeded", "1");
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
  }, storage);
  const script: FakeBridgeScript = { answers: { ...STARTUP_ANSWERS, ...(options.answers ?? {}) }, delays: options.delays, keyed: options.keyed };
  await context.addInitScript(installFakeBridge, script);
  const page = await context.newPage();
  const origin = new URL(pageUrl("")).origin;
  const opened: OpenedPage = {
    page,
    context,
    foreignRequests: [],
    pageErrors: [],
    consoleLines: [],
    calls: () => page.evaluate(() => (window as unknown as { __quilloFakeBridge: { calls: FakeCall[] } }).__quilloFakeBridge.calls),
    push: (event, payload = null) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __quilloFakeBridge: { push(e: string, p: unknown): void } }).__quilloFakeBridge.push(e as string, p),
        [event, payload] as const,
      ),
    answer: (command, answer) =>
      page.evaluate(
        ([c, a]) =>
          (window as unknown as { __quilloFakeBridge: { answer(c: string, a: unknown): void } }).__quilloFakeBridge.answer(c as string, a),
        [command, answer] as const,
      ),
    answerKeyed: (command, key, answer) =>
      page.evaluate(
        ([c, k, a]) =>
          (window as unknown as { __quilloFakeBridge: { answerKeyed(c: string, k: string, a: unknown): void } }).__quilloFakeBridge.answerKeyed(
            c as string,
            k as string,
            a,
          ),
        [command, key, answer] as const,
      ),
    close: () => context.close(),
  };
  page.on("request", (r) => {
    if (!r.url().startsWith(origin) && !r.url().startsWith("data:")) opened.foreignRequests.push(r.url());
  });
  page.on("pageerror", (e) => opened.pageErrors.push(e.message));
  page.on("console", (m) => opened.consoleLines.push(`${m.type()}: ${m.text()}`));
  await page.goto(pageUrl(path), { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready.then(() => undefined));
  return opened;
}

// Switches a loaded page's theme the way the main window does (class, attribute, storage).
export async function setTheme(page: Page, theme: Theme): Promise<void> {
  await page.evaluate((t) => {
    document.documentElement.dataset.theme = t;
    document.documentElement.classList.toggle("dark", t === "dark");
    localStorage.setItem("quillo.app-theme", t);
  }, theme);
}

// Saves "<name>-light.png" and "<name>-dark.png" under <build>/screenshots/<group>/ and returns
// their paths. prepare runs before each shot (open a menu, fill a field) after the theme is set.
export async function saveThemeScreenshots(
  page: Page,
  group: string,
  name: string,
  options: { fullPage?: boolean; prepare?: (page: Page, theme: Theme) => Promise<void> } = {},
): Promise<string[]> {
  const dir = join(SCREENSHOT_DIR, group);
  mkdirSync(dir, { recursive: true });
  const out: string[] = [];
  for (const theme of ["light", "dark"] as const) {
    await setTheme(page, theme);
    if (options.prepare) await options.prepare(page, theme);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const file = join(dir, `${name}-${theme}.png`);
    await page.screenshot({ path: file, fullPage: options.fullPage ?? false, animations: "disabled" });
    out.push(file);
  }
  return out;
}
