// The sentence a view of the main window shows for an error text.
const SOMETHING_WRONG = "Something went wrong. Try again.";
// The start command of the local development server, as its own error texts quote it.
const DEV_SERVER_START = "npm run dev";
// curl's exits for a host that does not resolve, a refused or unreachable connection, a time-out,
// a failed TLS handshake and a connection lost mid-way: the network, never the sign-in, even when
// the access check is the request that met them.
const CURL_NETWORK_EXIT = /\(curl exit (5|6|7|28|35|52|55|56)\)/;

const rules: Array<[(t: string) => boolean, string]> = [
  // The sign-in's requests that met no network; curl's own line stays in the debug log.
  [(t) => t.includes("could not reach the network"), "Could not reach the network. Check your connection and try again."],
  // A full disk, as the system and the capture program word it.
  [(t) => t.includes("no space left on device") || t.includes("disk quota exceeded"), "Your disk is full. Free up some space and try again."],
  [
    (t) => t.includes("not registered at") || t.includes("start it from another terminal") || t.includes(DEV_SERVER_START),
    "Quillo couldn't connect right now. Try again in a moment.",
  ],
  [
    (t) =>
      ["could not reach quillo", "econnrefused", "connection refused", "certificate", "http 404"].some((n) => t.includes(n)) ||
      CURL_NETWORK_EXIT.test(t),
    "Quillo couldn't connect right now. Check your network and try again.",
  ],
  [
    (t) => ["picker native window", "capture picker native window", "windowserver id"].some((n) => t.includes(n)),
    "The system did not finish showing the recorder picker. Try again.",
  ],
  [
    (t) => /http\s+(401|403)\b/.test(t) || t.includes("access check failed"),
    "Your session expired or access was denied. Sign in again and retry.",
  ],
];

// The identity service works behind the product's own sign-in: its name means nothing to the
// user, who pressed "Sign in with Ostravin Labs".
const PROVIDER_WORDS: Array<[RegExp, string]> = [
  [/\bVantrel identity\b/g, "The sign-in service"],
  [/\bVantrel sign[- ]in\b/gi, "Sign-in"],
];

export function friendlyErrorText(text: string): string {
  const trimmed = text.trim();
  if (trimmed === "") return SOMETHING_WRONG;
  const lower = trimmed.toLowerCase();
  for (const [test, sentence] of rules) if (test(lower)) return sentence;
  if (trimmed.length > 160) return SOMETHING_WRONG;
  return PROVIDER_WORDS.reduce((t, [word, ours]) => t.replace(word, ours), trimmed);
}

// The error's own text, or null when it carries none.
export function errorTextOf(error: unknown): string | null {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return null;
}

export function friendlyError(error: unknown, fallback: string): string {
  return friendlyErrorText(errorTextOf(error) ?? fallback);
}
