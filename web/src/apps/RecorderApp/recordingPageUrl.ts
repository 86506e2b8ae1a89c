// The finished recording's web page opens only when it is a recording page of the web app the
// desktop program talks to: same origin, HTTP(S), under /share/ or /recordings/.
export type PageUrlCheck = { ok: true; url: string } | { ok: false; error: string };

function parse(text: unknown): URL | null {
  if (typeof text !== "string") return null;
  try {
    return new URL(text.trim());
  } catch {
    return null;
  }
}

export function checkRecordingPageUrl(pageUrl: unknown, webUrl: unknown): PageUrlCheck {
  const page = parse(pageUrl);
  const web = parse(webUrl);
  if (page === null || web === null) return { ok: false, error: "Recording page URL was not a valid URL." };
  if (page.protocol !== "http:" && page.protocol !== "https:") return { ok: false, error: "Recording page URL must be an HTTP(S) URL." };
  if (page.origin !== web.origin) return { ok: false, error: "Recording page URL did not match the active Quillo web app." };
  if (!page.pathname.startsWith("/share/") && !page.pathname.startsWith("/recordings/")) {
    return { ok: false, error: "Recording page URL did not point to a Quillo recording page." };
  }
  return { ok: true, url: page.toString() };
}
