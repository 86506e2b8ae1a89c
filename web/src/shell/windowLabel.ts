// The window label of a page: the value of the "window" query parameter, or null for the main
// window, which loads "index.html" with no query. An empty value is a label of its own.
export function windowLabelFromSearch(search: string): string | null {
  return new URLSearchParams(search).get("window");
}

export function currentWindowLabel(): string | null {
  return windowLabelFromSearch(window.location.search);
}
