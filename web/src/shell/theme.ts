// The one light or dark theme of all pages, stored in the shared web storage. Only the exact
// text "dark" is dark; the system's own appearance plays no part.
export type AppTheme = "light" | "dark";

export const APP_THEME_KEY = "quillo.app-theme";

export function readAppTheme(): AppTheme {
  try {
    return localStorage.getItem(APP_THEME_KEY) === "dark" ? "dark" : "light";
  } catch {
    return "light";
  }
}

export function applyAppTheme(theme: AppTheme): AppTheme {
  const root = document.documentElement;
  root.dataset.theme = theme;
  root.classList.toggle("dark", theme === "dark");
  localStorage.setItem(APP_THEME_KEY, theme);
  return theme;
}
