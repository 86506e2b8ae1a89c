// The shell serves the local files a page may show as asset://localhost/<percent-encoded path>.
export function assetUrl(path: string): string {
  return `asset://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
}
