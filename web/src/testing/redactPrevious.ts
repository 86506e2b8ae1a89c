// The redaction chain before its rewrite into linear-time rules, kept unchanged as the reference
// that tests and the redaction benchmark compare the current chain with. Several of its patterns
// backtrack: a long run of name characters or dashes costs time growing with its square or cube.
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
const AFFIX = "[A-Za-z0-9_.-]*";
const AFFIXED = `${AFFIX}${SENSITIVE}${AFFIX}`;
const SEP = String.raw`\s*[:=]\s*`;
// A quoted value; the quote is the group named by the caller.
const quoted = (q: string) => String.raw`(?<${q}>["'])(?:\\[\s\S]|(?!\k<${q}>)[^\\])*\k<${q}>`;
const BARE = String.raw`[^"',;&}\[\]\s]{4,}`;
const PEM_BEGIN = "-----BEGIN [A-Z ]*PRIVATE KEY-----";
// Names with affixes are matched from the start of their run of name characters only: the affix
// takes in whatever precedes the name anyway, and trying every position inside a long run
// (a base64 blob, say) would cost time growing with the square of its length.
const RUN_START = String.raw`(?<![A-Za-z0-9_.-])(?<lead>[.-]*)`;
const SHARE_NAME = String.raw`(?!hasShareUrl(?![A-Za-z0-9_.-]))${AFFIX}share[\s_-]?url${AFFIX}`;

type Groups = Record<string, string | undefined>;
type Rule = { pattern: RegExp; replace: string | ((groups: Groups, match: string) => string) };

function rule(source: string, flags: string, replace: Rule["replace"]): Rule {
  return { pattern: new RegExp(source, `g${flags}`), replace };
}

// name quote, name, closing quote, separator, quoted value: the value becomes q[redacted]q.
function quotedMember(name: string, affixed: boolean): Rule {
  const start = affixed ? RUN_START : "";
  return rule(String.raw`(?<nq>["']?)${start}\b(?<name>${name})\b\k<nq>(?<sep>${SEP})${quoted("q")}`, "i", (g) => {
    const nq = g.nq ?? "";
    return `${nq}${g.lead ?? ""}${g.name}${nq}${g.sep}${g.q}[redacted]${g.q}`;
  });
}

const RULES: Rule[] = [
  // 1 PEM private-key blocks.
  rule(`${PEM_BEGIN}[\\s\\S]*?-----END [A-Z ]*PRIVATE KEY-----`, "", "[redacted-private-key]"),
  // 2 A private-key member whose block never ends: everything to the end of the text.
  rule(
    String.raw`(?<nq>["']?)${RUN_START}\b(?<name>${AFFIX}private[\s_.-]?key${AFFIX})\b\k<nq>(?<sep>${SEP})(?<vq>["']?)${PEM_BEGIN}[\s\S]*$`,
    "i",
    (g) => `${g.nq ?? ""}${g.lead ?? ""}${g.name}${g.nq ?? ""}${g.sep}${g.vq ?? ""}[redacted-private-key]${g.vq ?? ""}`,
  ),
  // 3 User name and password in an address.
  rule(String.raw`(?<scheme>https?:\/\/)[^\/@\s:]+:[^\/@\s]+@`, "i", (g) => `${g.scheme}[redacted]:[redacted]@`),
  // 4 Media file names.
  rule(String.raw`\/media\/[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+`, "", "/media/[redacted]"),
  // 5 Signed-link query members.
  rule(String.raw`(?<head>[?&](?:preview|X-Amz-Signature|X-Amz-Credential|X-Amz-Security-Token)=)[^&\s"'\\]+`, "i", (g) => `${g.head}[redacted]`),
  // 6, 7 Quoted header and share-link values.
  quotedMember("authorization|set-cookie|cookie", false),
  quotedMember(SHARE_NAME, true),
  // 8 Bare share-link values.
  rule(String.raw`${RUN_START}\b(?<name>${SHARE_NAME})(?<sep>${SEP})[^\s,;}\]]+`, "i", (g) => `${g.lead}${g.name}${g.sep}[redacted]`),
  // 9 Authorization headers.
  rule(String.raw`\b(?<name>authorization)(?<sep>${SEP})[^\r\n,;}\]]+`, "i", (g) => `${g.name}${g.sep}[redacted]`),
  // 10 Bearer tokens.
  rule(String.raw`\bbearer\s+[A-Za-z0-9._~+\/=-]{12,}`, "i", "Bearer [redacted]"),
  // 11 Cookie headers, to the end of the line.
  rule(String.raw`\b(?<name>set-cookie|cookie)${SEP}[^\r\n]*`, "i", (g) => `${g.name}: [redacted]`),
  // 12 Command-line options.
  rule(
    String.raw`(?<head>--${AFFIXED}(?:\s+|=))(?:"[^"\r\n]+"|'[^'\r\n]+'|[^\s,;&}\[\]]+)`,
    "i",
    (g) => `${g.head}[redacted]`,
  ),
  // 13 name: "value" with the name bare.
  rule(String.raw`${RUN_START}\b(?<name>${AFFIXED})\b(?<sep>${SEP})${quoted("q")}`, "i", (g) => `${g.lead}${g.name}${g.sep}${g.q}[redacted]${g.q}`),
  // 14 The same with the name quoted.
  quotedMember(AFFIXED, true),
  // 15 name: value with a bare value.
  rule(
    String.raw`${RUN_START}\b(?<name>${AFFIXED})\b(?<sep>${SEP})(?<vq>["']?)${BARE}\k<vq>`,
    "i",
    (g) => `${g.lead}${g.name}${g.sep}${g.vq ?? ""}[redacted]${g.vq ?? ""}`,
  ),
  // 16 A line that starts with a sensitive name: the rest of the line.
  rule(
    String.raw`(?<lead>^|[\s{,])(?<name>${SENSITIVE_NO_CODE})\b(?<sep>${SEP})[^\r\n]*`,
    "i",
    (g) => `${g.lead}${g.name}${g.sep}[redacted]`,
  ),
  // 17 Quoted values of names without affixes.
  quotedMember(SENSITIVE, false),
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
  // 22 E-mail addresses.
  // (from the start of a run of address characters, for the same reason as the affixed names)
  rule(String.raw`(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}`, "i", "[email]"),
];


// The chain as it was, rules only (no access-key scrub).
export function redactPrevious(text: string): string {
  let out = text;
  for (const { pattern, replace } of RULES) {
    out =
      typeof replace === "string"
        ? out.replace(pattern, replace)
        : out.replace(pattern, (...args: unknown[]) => {
            const last = args[args.length - 1];
            const groups = (typeof last === "object" && last !== null ? last : {}) as Groups;
            return replace(groups, args[0] as string);
          });
  }
  return out;
}
