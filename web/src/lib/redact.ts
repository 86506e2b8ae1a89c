// Removes secrets and personal data from text that leaves the page (debug logs, crash reports).
// Each rule replaces what it finds with a marker; the order matters where two rules overlap.

const SECRET_KEY = String.raw`(?:access[_-]?key|api[_-]?key|secret|token|password|passwd|pwd|credential|session|signature|private[_-]?key|client[_-]?secret|refresh[_-]?token|auth)`;

const RULES: Array<[RegExp, string]> = [
  [/-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?(?:-----END [A-Z ]*PRIVATE KEY-----|$)/g, "[redacted-private-key]"],
  // user:password@ in URLs
  [/(\b[a-z][a-z0-9+.-]*:\/\/)[^\s/@:]+(?::[^\s/@]*)?@/gi, "$1[redacted]@"],
  // Share URLs carry their own access.
  [/\bhttps?:\/\/[^\s"'<>]*\/(?:s|share|shared)\/[A-Za-z0-9_-]+[^\s"'<>]*/gi, "[redacted]"],
  // Signed-URL parameters (S3, CloudFront and the like).
  [/([?&](?:X-Amz-[A-Za-z-]+|Signature|Key-Pair-Id|Policy|Expires|sig|se|sp|sv|token|access_token)=)[^&\s"'#]*/gi, "$1[redacted]"],
  [/\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]*/g, "[redacted-jwt]"],
  [/\b(authorization|proxy-authorization)(\s*[:=]\s*)("?)(?:(?:bearer|basic|token)\s+)?[^\s",;}]+/gi, "$1$2$3[redacted]"],
  [/\b(cookie|set-cookie)(\s*[:=]\s*)[^\n"]+/gi, "$1$2[redacted]"],
  [/\bbearer\s+[A-Za-z0-9._~+/=-]+/gi, "Bearer [redacted]"],
  // "key": "value", key=value and --key value, for secret-named keys.
  [new RegExp(String.raw`("[\w.-]*${SECRET_KEY}[\w.-]*"\s*:\s*)"(?:[^"\\]|\\.)*"`, "gi"), '$1"[redacted]"'],
  [new RegExp(String.raw`(--[\w-]*${SECRET_KEY}[\w-]*(?:=|\s+))(?!-)[^\s"']+`, "gi"), "$1[redacted]"],
  [new RegExp(String.raw`(\b[\w.-]*${SECRET_KEY}[\w.-]*\s*[=:]\s*)(?!\[redacted)[^\s&,;"'}]+`, "gi"), "$1[redacted]"],
  [/\b(?:AKIA|ASIA)[A-Z0-9]{16}\b/g, "[redacted-access-key]"],
  [/\bqk_[A-Za-z0-9_-]{16,}\b/g, "[redacted-access-key]"],
  [/\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b/g, "[email]"],
];

export function redactLogText(text: string): string {
  let out = text;
  for (const [pattern, replacement] of RULES) out = out.replace(pattern, replacement);
  return out;
}

const SECRET_NAME = new RegExp(SECRET_KEY, "i");

export function isSecretName(key: string): boolean {
  return SECRET_NAME.test(key);
}
