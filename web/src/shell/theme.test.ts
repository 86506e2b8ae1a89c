import { afterEach, describe, expect, it } from "vitest";
import { APP_THEME_KEY, applyAppTheme, readAppTheme } from "./theme";

afterEach(() => {
  localStorage.clear();
  document.documentElement.className = "";
  delete document.documentElement.dataset.theme;
});

describe("app theme", () => {
  it.each([
    { stored: null, read: "light" },
    { stored: "dark", read: "dark" },
    { stored: "light", read: "light" },
    { stored: "Dark", read: "light" },
    { stored: " dark", read: "light" },
    { stored: "", read: "light" },
  ])("reads $stored as $read and stores it back when applied", ({ stored, read }) => {
    if (stored !== null) localStorage.setItem(APP_THEME_KEY, stored);
    expect(applyAppTheme(readAppTheme())).toBe(read);
    expect(localStorage.getItem(APP_THEME_KEY)).toBe(read);
    expect(document.documentElement.dataset.theme).toBe(read);
    expect(document.documentElement.classList.contains("dark")).toBe(read === "dark");
  });

  it("ignores a dark system preference", () => {
    const original = window.matchMedia;
    window.matchMedia = ((q: string) => ({ matches: q.includes("dark"), media: q }) as MediaQueryList) as typeof window.matchMedia;
    try {
      expect(readAppTheme()).toBe("light");
    } finally {
      window.matchMedia = original;
    }
  });

  it("switching back to light removes the dark class", () => {
    applyAppTheme("dark");
    applyAppTheme("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
  });
});
