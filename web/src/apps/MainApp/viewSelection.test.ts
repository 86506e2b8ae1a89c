import { describe, expect, it } from "vitest";
import { displayName, initialOf, readActivePage, selectView, type ViewInputs } from "./viewSelection";

const base: ViewInputs = {
  signedIn: false,
  localView: null,
  hasUsableStoredAccessKey: false,
  signInChecking: false,
  signInCheckFailed: false,
  page: "recordings",
  section: "app",
  onboarding: "done",
};

describe("selectView", () => {
  // One row per line of the table, each with the inputs that reach it and would also match a
  // later row, so a wrong order shows.
  it.each<[string, Partial<ViewInputs>, string]>([
    ["debug logs, signed in", { localView: "debug-logs", signedIn: true, onboarding: "show" }, "debug-logs"],
    ["debug logs, signed out while a saved sign-in is checked", { localView: "debug-logs", hasUsableStoredAccessKey: true, signInChecking: true }, "debug-logs"],
    ["local recording settings", { localView: "recording-settings", hasUsableStoredAccessKey: true, signInChecking: true }, "local-recording-settings"],
    ["local screenshot settings", { localView: "screenshot-settings", page: "settings" }, "local-screenshot-settings"],
    ["local recordings", { localView: "recordings", hasUsableStoredAccessKey: true, signInCheckFailed: true }, "local-recordings"],
    ["local screenshots", { localView: "screenshots" }, "local-screenshots"],
    ["checking a saved sign-in", { hasUsableStoredAccessKey: true, signInChecking: true, page: "settings" }, "loading"],
    ["saved sign-in unreachable", { hasUsableStoredAccessKey: true, signInCheckFailed: true }, "cant-reach"],
    ["unreachable but on App settings", { hasUsableStoredAccessKey: true, signInCheckFailed: true, page: "settings" }, "signed-out-app-settings"],
    ["signed out on App settings", { page: "settings", section: "app" }, "signed-out-app-settings"],
    ["signed out on another settings section", { page: "settings", section: "recording" }, "sign-in"],
    ["signed in, onboarding unknown", { signedIn: true, onboarding: "unknown", page: "settings" }, "loading"],
    ["signed in, onboarding shown", { signedIn: true, onboarding: "show" }, "onboarding"],
    ["signed in", { signedIn: true, localView: "recordings" }, "main"],
    ["signed out, no saved sign-in", {}, "sign-in"],
    ["unusable saved key, no network", { signInCheckFailed: true }, "sign-in"],
  ])("%s", (_name, inputs, view) => {
    expect(selectView({ ...base, ...inputs })).toBe(view);
  });
});

describe("active page and names", () => {
  it.each([
    [null, "recordings"],
    ["screenshots", "screenshots"],
    ["settings", "settings"],
    ["Settings", "recordings"],
    ["library", "recordings"],
  ])("stored page %s reads as %s", (stored, page) => {
    const storage = new Map<string, string>();
    if (stored !== null) storage.set("quillo.active-page", stored);
    expect(readActivePage({ getItem: (k: string) => storage.get(k) ?? null } as Storage)).toBe(page);
  });

  it.each([
    [{ name: "  Ada Lovelace ", email: "ada@example.com" }, "Ada Lovelace", "A"],
    [{ name: " ", email: "grace@example.com" }, "grace", "G"],
    [{ name: "", email: "" }, "", "Q"],
    [null, "", "Q"],
  ])("%j shows as %j with initial %s", (user, name, initial) => {
    expect(displayName(user)).toBe(name);
    expect(initialOf(user)).toBe(initial);
  });
});
