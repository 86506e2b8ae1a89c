import { afterAll, describe, expect, it } from "vitest";
import { closeBrowser, openPage, saveThemeScreenshots } from "./harness";
import { eventsOf, startIngest } from "./ingest";

afterAll(closeBrowser);

describe("page shell in Chromium", () => {
  it("a render error shows the restart screen in the main window and reaches the ingest redacted", async () => {
    const ingest = await startIngest();
    try {
      const opened = await openPage(`pw/pages/crash.html?dsn=${encodeURIComponent(ingest.dsn)}`);
      await opened.page.getByRole("alert").getByText("Quillo needs to restart").waitFor();
      await saveThemeScreenshots(opened.page, "shell", "restart-screen");
      const boundary = await ingest.waitFor((e) => e.body.includes("render failed") && e.body.includes("react.error-boundary"));
      await ingest.waitFor((e) => e.body.includes("reported on purpose"));
      const all = ingest.envelopes.map((e) => e.body).join("\n");
      for (const secret of ["render-secret-value", "deep-nested-secret", "keyring-class-secret"]) {
        expect(all).not.toContain(secret);
      }
      const [event] = eventsOf([boundary]);
      expect((event!.tags as Record<string, string>).window).toBe("main");
      expect((event!.tags as Record<string, string>).desktop_window).toBe("main");
      expect(event!.release).toBe("Quillo@0.5.200");
      expect(opened.consoleLines.some((l) => l.startsWith("error: [main] error boundary"))).toBe(true);

      const reload = opened.page.waitForEvent("load");
      await opened.page.getByRole("button", { name: "Reload Quillo" }).click();
      await reload;
      await opened.page.getByText("Quillo needs to restart").waitFor();
      await opened.close();
    } finally {
      await ingest.stop();
    }
  });

  it("a render error in a secondary window leaves it empty and transparent", async () => {
    const ingest = await startIngest();
    try {
      const opened = await openPage(`pw/pages/crash.html?window=recorder&dsn=${encodeURIComponent(ingest.dsn)}`);
      const event = await ingest.waitFor((e) => e.body.includes("react.error-boundary"));
      expect(event.body).toContain('"handled":false');
      expect(event.body).toContain('"window":"recorder"');
      expect(await opened.page.locator("#root").innerHTML()).toBe("");
      const backgrounds = await opened.page.evaluate(() =>
        [document.documentElement, document.body, document.getElementById("root")!].map((e) => getComputedStyle(e).backgroundColor),
      );
      expect(backgrounds).toEqual(["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"]);
      await opened.close();
    } finally {
      await ingest.stop();
    }
  });

  it("with an empty DSN the restart screen shows and nothing leaves the page", async () => {
    const opened = await openPage("pw/pages/crash.html");
    await opened.page.getByText("Quillo needs to restart").waitFor();
    await opened.page.waitForTimeout(500);
    expect(opened.foreignRequests).toEqual([]);
    expect(opened.consoleLines.some((l) => l.startsWith("error: [main] error boundary"))).toBe(true);
    await opened.close();
  });

  it("the shipped page starts, loads its fonts from its own assets and moves no raw key", async () => {
    const opened = await openPage("index.html", {
      storage: { access_key: "qk_legacy_key", "quillo.app-theme": "Dark" },
      answers: { migrate_desktop_credential: { ok: true, value: `native-v1:${"d".repeat(64)}` } },
    });
    await opened.page.getByText("Quillo").first().waitFor();
    const state = await opened.page.evaluate(async () => {
      await document.fonts.ready;
      return {
        theme: localStorage.getItem("quillo.app-theme"),
        dark: document.documentElement.classList.contains("dark"),
        key: localStorage.getItem("access_key"),
        reference: localStorage.getItem("quillo.credential-reference"),
        dmSans: document.fonts.check('16px "DM Sans"'),
        oldStandard: document.fonts.check('700 16px "Old Standard TT"'),
        loaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`),
      };
    });
    expect(state).toMatchObject({ theme: "light", dark: false, key: null, reference: `native-v1:${"d".repeat(64)}` });
    expect(state.loaded).toContain("DM Sans 400");
    expect(opened.foreignRequests).toEqual([]);
    const calls = await opened.calls();
    expect(calls.filter((c) => c.command === "migrate_desktop_credential")).toHaveLength(1);
    await opened.close();
  });
});
