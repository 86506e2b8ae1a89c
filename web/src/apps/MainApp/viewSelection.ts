// Which view fills the main window, first match wins.
export type ActivePage = "recordings" | "screenshots" | "settings";
export type LocalView = null | "recordings" | "screenshots" | "recording-settings" | "screenshot-settings" | "debug-logs";
export type OnboardingState = "unknown" | "show" | "done";

export type MainView =
  | "debug-logs"
  | "local-recording-settings"
  | "local-screenshot-settings"
  | "local-recordings"
  | "local-screenshots"
  | "loading"
  | "cant-reach"
  | "signed-out-app-settings"
  | "onboarding"
  | "main"
  | "sign-in";

export interface ViewInputs {
  signedIn: boolean;
  localView: LocalView;
  hasUsableStoredAccessKey: boolean;
  signInChecking: boolean;
  signInCheckFailed: boolean;
  page: ActivePage;
  section: "app" | "recording" | "screenshot";
  onboarding: OnboardingState;
}

export function selectView(v: ViewInputs): MainView {
  const onAppSettings = v.page === "settings" && v.section === "app";
  // Reached from App settings and from a link, signed in or not.
  if (v.localView === "debug-logs") return "debug-logs";
  if (!v.signedIn && v.localView === "recording-settings") return "local-recording-settings";
  if (!v.signedIn && v.localView === "screenshot-settings") return "local-screenshot-settings";
  if (!v.signedIn && v.localView === "recordings") return "local-recordings";
  if (!v.signedIn && v.localView === "screenshots") return "local-screenshots";
  if (v.hasUsableStoredAccessKey && v.signInChecking) return "loading";
  if (v.hasUsableStoredAccessKey && !v.signedIn && v.signInCheckFailed && !onAppSettings) return "cant-reach";
  if (!v.signedIn && onAppSettings) return "signed-out-app-settings";
  if (v.signedIn && v.onboarding === "unknown") return "loading";
  if (v.signedIn && v.onboarding === "show") return "onboarding";
  if (v.signedIn) return "main";
  return "sign-in";
}

export const ACTIVE_PAGE_KEY = "quillo.active-page";

export function readActivePage(storage: Storage = localStorage): ActivePage {
  try {
    const v = storage.getItem(ACTIVE_PAGE_KEY);
    return v === "screenshots" || v === "settings" || v === "recordings" ? v : "recordings";
  } catch {
    return "recordings";
  }
}

export function displayName(user: { name?: string; email?: string } | null): string {
  const name = user?.name?.trim() ?? "";
  if (name) return name;
  const email = user?.email?.trim() ?? "";
  return email.includes("@") ? email.slice(0, email.indexOf("@")) : email;
}

export function initialOf(user: { name?: string; email?: string } | null): string {
  const source = user?.name?.trim() || user?.email?.trim() || "Quillo";
  return source.charAt(0).toUpperCase();
}
