// Removes secrets and personal data from text that leaves the page (debug logs, the debug report,
// crash reports). The rules run in a fixed order and later rules see the output of earlier ones,
// so a value already replaced by a marker is never matched again.
import { CREDENTIAL_REFERENCE_KEY } from "./credentials";

const SEP_CHAR = String.raw`[\s_.-]?`;

// Longest alternatives first, so that a name such as secret_access_key is taken whole.
const SENSITIVE_NAMES = [
  `secret${SEP_CHAR}access${SEP_CHAR}key`,
  `verification${SEP_CHAR}code`,
  "x-amz-security-token",
  "x-amz-credential",
  "x-amz-signature",
  "awsaccesskeyid",
  "authorization",
  `access${SEP_CHAR}token`,
  `refresh${SEP_CHAR}token`,
  `session${SEP_CHAR}token`,
  `client${SEP_CHAR}secret`,
  `private${SEP_CHAR}key`,
  `access${SEP_CHAR}key`,
  `auth${SEP_CHAR}token`,
  `auth${SEP_CHAR}code`,
  `signed${SEP_CHAR}url`,
  `api${SEP_CHAR}key`,
  `id${SEP_CHAR}token`,
  "credential",
  "signature",
  "password",
  "bearer",
  "cookie",
  "secret",
  "token",
  "csrf",
  "code",
  "otp",
];

const SENSITIVE = `(?:${SENSITIVE_NAMES.join("|")})`;
const SENSITIVE_NO_CODE = `(?:${SENSITIVE_NAMES.filter((n) => n !== "code").join("|")})`;
const SEP = String.raw`\s*[:=]\s*`;
// A quoted value; the quote is the group named by the caller.
const quoted = (q: string) => String.raw`(?<${q}>["'])(?:\\[\s\S]|(?!\k<${q}>)[^\\])*\k<${q}>`;
const BARE = String.raw`[^"',;&}\[\]\s]{4,}`;
const PEM_BEGIN = "-----BEGIN [A-Z ]*PRIVATE KEY-----";

type Groups = Record<string, string | undefined>;
type Rule = (text: string) => string;

function rule(source: string, flags: string, replace: string | ((groups: Groups) => string)): Rule {
  const pattern = new RegExp(source, `g${flags}`);
  if (typeof replace === "string") return (text) => text.replace(pattern, replace);
  return (text) =>
    text.replace(pattern, (...args: unknown[]) => {
      const last = args[args.length - 1];
      return replace((typeof last === "object" && last !== null ? last : {}) as Groups);
    });
}

// name quote, name, closing quote, separator, quoted value, for names of bounded length.
function quotedMember(name: string): Rule {
  return rule(String.raw`(?<nq>["']?)\b(?<name>${name})\b\k<nq>(?<sep>${SEP})${quoted("q")}`, "i", (g) => {
    const nq = g.nq ?? "";
    return `${nq}${g.name}${nq}${g.sep}${g.q}[redacted]${g.q}`;
  });
}

// Rule 1 as one pattern rescans the rest of the text for an end marker from every begin marker
// that has none; once one has no end marker, no later one has.
function pemBlocks(text: string): string {
  const begin = new RegExp(PEM_BEGIN, "g");
  const end = /-----END [A-Z ]*PRIVATE KEY-----/g;
  let out = "";
  let last = 0;
  for (let b = begin.exec(text); b; b = begin.exec(text)) {
    end.lastIndex = begin.lastIndex;
    const e = end.exec(text);
    if (!e) break;
    out += `${text.slice(last, b.index)}[redacted-private-key]`;
    last = begin.lastIndex = end.lastIndex;
  }
  return last === 0 ? text : out + text.slice(last);
}

// Names with affixes ("name affix, sensitive name, name affix") are found by hand. As patterns,
// every way of splitting a run of name characters into affixes was tried, so a long run costs
// time growing with its square, and with its cube after an option's two hyphens.
//
// The scanners give the match a backtracking pattern would give: the name starts at the first
// letter or digit of its run (a word boundary), and since what follows a name is never a name
// character, it ends where the run holding the end of the sensitive name ends. The pattern tries
// the sensitive names from the one starting latest back to the first (in list order where two
// start at the same place) and takes the first whose end lets the rest of the rule match.

const enum Code {
  Tab = 9,
  Cr = 13,
  Space = 32,
  Quote = 34,
  Apostrophe = 39,
  Hyphen = 45,
  Dot = 46,
  Underscore = 95,
}

const SPACE = /\s/;
const isSpace = (c: number) => c === Code.Space || (c >= Code.Tab && c <= Code.Cr) || (c > 127 && SPACE.test(String.fromCharCode(c)));
const isWord = (c: number) => (c >= 48 && c <= 57) || (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === Code.Underscore;
const isNameChar = (c: number) => isWord(c) || c === Code.Dot || c === Code.Hyphen;
const isQuote = (c: number) => c === Code.Quote || c === Code.Apostrophe;
const anySep = (c: number) => isSpace(c) || c === Code.Underscore || c === Code.Dot || c === Code.Hyphen;
const shareSep = (c: number) => isSpace(c) || c === Code.Underscore || c === Code.Hyphen;

// A sensitive name as literal parts (lower case) joined by one optional separator character.
type Name = { parts: string[]; sep: (c: number) => boolean };
// The names by their first letter's code, in list order.
type NameSet = (Name[] | undefined)[];

function nameSet(sources: readonly string[], sep: (c: number) => boolean): NameSet {
  const set: NameSet = [];
  for (const source of sources) {
    const first = source.charCodeAt(0);
    set[first] = [...(set[first] ?? []), { parts: source.split(SEP_CHAR), sep }];
  }
  return set;
}

const SENSITIVE_SET = nameSet(SENSITIVE_NAMES, anySep);
const SHARE_SET = nameSet([`share${SEP_CHAR}url`], shareSep);
const PRIVATE_KEY_SET = nameSet([`private${SEP_CHAR}key`], anySep);

// End of the name at `at` in `lower`, or -1. The separator is taken when present: the next part
// starts with a letter, so leaving it out could not match.
function nameEnd(lower: string, at: number, name: Name): number {
  let i = at;
  for (let k = 0; k < name.parts.length; k++) {
    const part = name.parts[k] as string;
    if (k > 0 && name.sep(lower.charCodeAt(i))) i++;
    if (!lower.startsWith(part, i)) return -1;
    i += part.length;
  }
  return i;
}

// Letters A-Z in lower case, every other character kept, so that indexes stay those of the text
// (case-insensitive patterns without the unicode flag match only ASCII letters across case).
// Consecutive rules that change nothing see the same text, so the last one is kept.
let lowered = { text: "", lower: "" };
function asciiLower(text: string): string {
  if (lowered.text !== text) lowered = { text, lower: text.replace(/[A-Z]+/g, (s) => s.toLowerCase()) };
  return lowered.lower;
}

function runEnd(text: string, from: number): number {
  let i = from;
  while (isNameChar(text.charCodeAt(i))) i++;
  return i;
}

// Where the sensitive name that a pattern would take starts in the run [from, end), and where the
// affixed name around it ends, given the test `fits` of what must follow the name; null when
// none fits. `fits` is asked at most once per end, and the last call that it answered true is the
// one returned.
function affixedName(text: string, lower: string, from: number, end: number, names: NameSet, fits: (end: number) => boolean): { start: number; end: number } | null {
  // The ends already refused: the run's own, and at most two further ones reached across white
  // space inside a name.
  let refusedOwn = false;
  let refused1 = -1;
  let refused2 = -1;
  for (let s = end - 1; s >= from; s--) {
    const candidates = names[lower.charCodeAt(s)];
    if (!candidates) continue;
    for (const name of candidates) {
      const e = nameEnd(lower, s, name);
      if (e < 0) continue;
      const stop = e <= end ? end : runEnd(text, e);
      if (stop === end ? refusedOwn : stop === refused1 || stop === refused2) continue;
      if (fits(stop)) return { start: s, end: stop };
      if (stop === end) refusedOwn = true;
      else if (refused1 < 0) refused1 = stop;
      else refused2 = stop;
    }
  }
  return null;
}

type Affixed = {
  names: NameSet;
  // An optional quote before the name, and the same one after it.
  nameQuote: boolean;
  // A word boundary after the name.
  boundary: boolean;
  // A name that is not taken, when it fills its run.
  except?: string;
  // What follows the name (and its closing quote), sticky.
  tail: RegExp;
  // The replacement of the tail.
  replace: (tail: RegExpExecArray) => string;
};

function affixedRule(shape: Affixed): Rule {
  return (text) => {
    const lower = asciiLower(text);
    let out = "";
    let last = 0;
    // Tries the name of the run [run, end) with the name quote at `open` (or none), and appends
    // the replacement when it matches.
    const attempt = (open: number, run: number, end: number): boolean => {
      let start = run;
      while (start < end && !isWord(text.charCodeAt(start))) start++;
      if (start === end) return false;
      if (shape.except && lower.startsWith(shape.except, start) && !isNameChar(text.charCodeAt(start + shape.except.length))) return false;
      const quote = open < run ? text.charAt(open) : "";
      let tail = null as RegExpExecArray | null;
      const fits = (e: number) => {
        if (shape.boundary && !isWord(text.charCodeAt(e - 1))) return false;
        if (quote && text[e] !== quote) return false;
        shape.tail.lastIndex = e + quote.length;
        tail = shape.tail.exec(text);
        return tail !== null;
      };
      const name = affixedName(text, lower, start, end, shape.names, fits);
      if (!name || !tail) return false;
      out += text.slice(last, name.end + quote.length) + shape.replace(tail);
      last = tail.index + tail[0].length;
      return true;
    };
    for (let i = 0; i < text.length; ) {
      if (!isNameChar(text.charCodeAt(i))) {
        i++;
        continue;
      }
      const end = runEnd(text, i);
      const quoted = shape.nameQuote && i - 1 >= last && isQuote(text.charCodeAt(i - 1));
      if (!(quoted && attempt(i - 1, i, end)) && i >= last) attempt(i, i, end);
      i = Math.max(end, last);
    }
    return last === 0 ? text : out + text.slice(last);
  };
}

const QUOTED_TAIL = new RegExp(String.raw`(?<sep>${SEP})${quoted("q")}`, "iy");
const quotedValue = (t: RegExpExecArray) => `${t.groups?.sep}${t.groups?.q}[redacted]${t.groups?.q}`;
const SHARE = { names: SHARE_SET, except: "hasshareurl" };

// Rule 12: two hyphens, an affixed name, white space or an equals sign, the option's value. The
// hyphens may sit anywhere in a run; the latest fitting name of the run serves every pair of
// hyphens at least two characters before its start, and the first such pair is taken.
const OPTION_TAIL = /(?<gap>\s+|=)(?:"[^"\r\n]+"|'[^'\r\n]+'|[^\s,;&}\[\]]+)/iy;

function commandLineOptions(text: string): string {
  const lower = asciiLower(text);
  let out = "";
  let last = 0;
  // The run of the last pair of hyphens looked at, and its name.
  let runStop = -1;
  let name: { start: number; end: number } | null = null;
  for (let p = text.indexOf("--"); p >= 0; p = text.indexOf("--", p)) {
    if (p >= runStop) {
      runStop = runEnd(text, p);
      name = affixedName(text, lower, p + 2, runStop, SENSITIVE_SET, (e) => {
        OPTION_TAIL.lastIndex = e;
        return OPTION_TAIL.test(text);
      });
    }
    if (!name || name.start < p + 2) {
      p++;
      continue;
    }
    OPTION_TAIL.lastIndex = name.end;
    const tail = OPTION_TAIL.exec(text);
    if (!tail) break;
    out += `${text.slice(last, name.end)}${tail.groups?.gap}[redacted]`;
    last = p = OPTION_TAIL.lastIndex;
    runStop = -1;
  }
  return last === 0 ? text : out + text.slice(last);
}

const RULES: Rule[] = [
  // 1 PEM private-key blocks.
  pemBlocks,
  // 2 A private-key member whose block never ends: everything to the end of the text.
  affixedRule({
    names: PRIVATE_KEY_SET,
    nameQuote: true,
    boundary: true,
    tail: new RegExp(String.raw`(?<sep>${SEP})(?<vq>["']?)${PEM_BEGIN}[\s\S]*$`, "iy"),
    replace: (t) => `${t.groups?.sep}${t.groups?.vq}[redacted-private-key]${t.groups?.vq}`,
  }),
  // 3 User name and password in an address.
  rule(String.raw`(?<scheme>https?:\/\/)[^\/@\s:]+:[^\/@\s]+@`, "i", (g) => `${g.scheme}[redacted]:[redacted]@`),
  // 4 Media file names.
  rule(String.raw`\/media\/[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+`, "", "/media/[redacted]"),
  // 5 Signed-link query members.
  rule(String.raw`(?<head>[?&](?:preview|X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token)=)[^&\s"'\\]+`, "i", (g) => `${g.head}[redacted]`),
  // 6, 7 Quoted header and share-link values.
  quotedMember("authorization|set-cookie|cookie"),
  affixedRule({ ...SHARE, nameQuote: true, boundary: true, tail: QUOTED_TAIL, replace: quotedValue }),
  // 8 Bare share-link values.
  affixedRule({
    ...SHARE,
    nameQuote: false,
    boundary: false,
    tail: new RegExp(String.raw`(?<sep>${SEP})[^\s,;}\]]+`, "iy"),
    replace: (t) => `${t.groups?.sep}[redacted]`,
  }),
  // 9 Authorization headers.
  rule(String.raw`\b(?<name>authorization)(?<sep>${SEP})[^\r\n,;}\]]+`, "i", (g) => `${g.name}${g.sep}[redacted]`),
  // 10 Bearer tokens.
  rule(String.raw`\bbearer\s+[A-Za-z0-9._~+\/=-]{12,}`, "i", "Bearer [redacted]"),
  // 11 Cookie headers, to the end of the line.
  rule(String.raw`\b(?<name>set-cookie|cookie)${SEP}[^\r\n]*`, "i", (g) => `${g.name}: [redacted]`),
  // 12 Command-line options.
  commandLineOptions,
  // 13 name: "value" with the name bare.
  affixedRule({ names: SENSITIVE_SET, nameQuote: false, boundary: true, tail: QUOTED_TAIL, replace: quotedValue }),
  // 14 The same with the name quoted.
  affixedRule({ names: SENSITIVE_SET, nameQuote: true, boundary: true, tail: QUOTED_TAIL, replace: quotedValue }),
  // 15 name: value with a bare value.
  affixedRule({
    names: SENSITIVE_SET,
    nameQuote: false,
    boundary: true,
    tail: new RegExp(String.raw`(?<sep>${SEP})(?<vq>["']?)${BARE}\k<vq>`, "iy"),
    replace: (t) => `${t.groups?.sep}${t.groups?.vq}[redacted]${t.groups?.vq}`,
  }),
  // 16 A line that starts with a sensitive name: the rest of the line.
  rule(
    String.raw`(?<lead>^|[\s{,])(?<name>${SENSITIVE_NO_CODE})\b(?<sep>${SEP})[^\r\n]*`,
    "i",
    (g) => `${g.lead}${g.name}${g.sep}[redacted]`,
  ),
  // 17 Quoted values of names without affixes.
  quotedMember(SENSITIVE),
  // 18 Bare values of names without affixes.
  rule(
    String.raw`(?<nq>["']?)\b(?<name>${SENSITIVE})\b\k<nq>(?<sep>${SEP})(?<vq>["']?)${BARE}\k<vq>`,
    "i",
    (g) => `${g.nq ?? ""}${g.name}${g.nq ?? ""}${g.sep}${g.vq ?? ""}[redacted]${g.vq ?? ""}`,
  ),
  // 19 Query and fragment members.
  rule(String.raw`(?<head>[?&#](?:${SENSITIVE}|sig)=)[^&#\s]+`, "i", (g) => `${g.head}[redacted]`),
  // 20 JSON Web Tokens.
  rule(String.raw`(?<![A-Za-z0-9_-])eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}(?![A-Za-z0-9_-])`, "", "[redacted-jwt]"),
  // 21 AWS access key ids.
  rule(String.raw`\b(?:AKIA|ASIA)[A-Z0-9]{16}\b`, "", "[redacted-access-key]"),
  // 22 E-mail addresses, from the start of a run of address characters (trying every position
  // inside a long run would cost time growing with the square of its length).
  rule(String.raw`(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, "i", "[email]"),
];

export const ACCESS_KEY_MARKER = "[redacted-access-key]";
// A shorter value would replace ordinary words.
export const SCRUB_MIN_LENGTH = 4;

let scrubbedKeys: string[] = [];

// The main window hands over the access key it holds, so that it never reaches a log as it is.
export function setScrubbedAccessKey(key: string | null): void {
  scrubbedKeys = key === null ? [] : [key, key.replace(/\s+/g, "")];
}

function storedCredentialReference(): string | null {
  try {
    return globalThis.localStorage?.getItem(CREDENTIAL_REFERENCE_KEY) ?? null;
  } catch {
    return null;
  }
}

// Every occurrence of each value of at least four characters becomes the access-key marker.
export function scrubValues(text: string, values: readonly (string | null | undefined)[]): string {
  let out = text;
  for (const value of values) {
    if (typeof value !== "string" || value.length < SCRUB_MIN_LENGTH) continue;
    out = out.split(value).join(ACCESS_KEY_MARKER);
  }
  return out;
}

export function redactDebugText(text: string): string {
  let out = text;
  for (const apply of RULES) out = apply(out);
  return scrubValues(out, [...scrubbedKeys, storedCredentialReference()]);
}

// The crash-report scrub uses the same chain.
export const redactLogText = redactDebugText;

const SENSITIVE_MEMBER = new RegExp(SENSITIVE, "i");

// A member whose name holds a sensitive name anywhere (barcode holds code).
export function isSecretName(key: string): boolean {
  return SENSITIVE_MEMBER.test(key);
}
