// The linear-time chain against the chain it replaced (src/testing/redactPrevious.ts): the same
// output on the table of redact.test.ts and on generated log lines built from the pieces the
// rules look for (names in every case and with every separator, affixes, quotes, separators,
// options, addresses, tokens), so that every rule meets both what it takes and near misses.
import { describe, expect, it } from "vitest";
import { redactPrevious } from "../testing/redactPrevious";
import { redactDebugText } from "./redact";

// mulberry32: a small seeded generator, so that a failure can be replayed.
function random(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const NAMES = [
  "secret access key", "secret_access-key", "verification.code", "x-amz-security-token", "x-amz-credential",
  "x-amz-signature", "awsaccesskeyid", "authorization", "access token", "access_token", "refresh-token",
  "session.token", "client secret", "private key", "private_key", "access-key", "auth token", "auth_code",
  "signed url", "api key", "apiKey", "id_token", "credential", "signature", "password", "bearer", "cookie",
  "set-cookie", "secret", "token", "csrf", "code", "otp", "sig", "share url", "shareUrl", "share_url",
  "hasShareUrl", "preview", "X-Amz-Signature", "barcode", "tokenizer", "codec", "passwords",
];
const PIECES = [
  " ", "  ", "\t", "\n", "\r\n", ":", "=", ": ", " = ", '"', "'", "\\", "\\\"", ",", ";", "&", "?", "#", "{", "}",
  "[", "]", "-", "--", "---", ".", "_", "-.", "my", "x", "abc", "1234", "value", "s3cr3t", "hunter22",
  "https://", "http://u:p@", "user:pw@host", "/media/a_1.mp4", "/MEDIA/b.png", "@", "a.b@example.org",
  "eyJhbGciOiJIUzI1NiJ9", "eyJzdWIiOiIxIn0", "c2lnbmF0dXJl", "AKIAABCDEFGHIJKLMNOP", "ASIA1234567890ABCDEF",
  "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----", "-----END PRIVATE KEY-----", "MIIE",
  "Bearer ", "abcdefghijklmnop", "\u00a0", "\u2028", "é", "İ", "ſ", "K",
];

function variant(name: string, next: () => number): string {
  const cased = [...name].map((c) => (next() < 0.3 ? c.toUpperCase() : c)).join("");
  if (next() < 0.2) return cased.replace(/[ _.-]/g, () => ["", " ", "_", ".", "-", "\t"][Math.floor(next() * 6)] ?? "");
  return cased;
}

const AFFIXES = ["", "", "my", "x_", "-.", "--", "Old", "_v2", ".-", "-"];
const QUOTES = ["", '"', "'"];
const SEPARATORS = [":", "=", ": ", " = ", "\t:", " :\n", ""];
const VALUES = ["abc", "s3cr3t-value", "12", "1234", '"q u"', "'it''s'", '"esc\\"aped"', "a,b", "x;y", "https://h/s/1", "", '"', "-----BEGIN PRIVATE KEY-----\nMIIE"];

// Either a member, an option or a header made of the pieces above, or a run of pieces at random.
function logLine(next: () => number): string {
  const pick = <T,>(list: readonly T[]) => list[Math.floor(next() * list.length)] as T;
  const parts: string[] = [];
  const count = 1 + Math.floor(next() * 6);
  for (let i = 0; i < count; i++) {
    if (next() < 0.5) {
      const q = pick(QUOTES);
      const name = `${pick(AFFIXES)}${variant(pick(NAMES), next)}${pick(AFFIXES)}`;
      const lead = pick(["", " ", "{", ",", "--", "?", "&", "#", "\n", "x"]);
      parts.push(`${lead}${q}${name}${next() < 0.9 ? q : pick(QUOTES)}${pick(SEPARATORS)}${pick(VALUES)}`);
    } else {
      for (let k = 1 + Math.floor(next() * 5); k > 0; k--) parts.push(next() < 0.35 ? variant(pick(NAMES), next) : pick(PIECES));
    }
  }
  return parts.join(pick(["", " ", ", ", "\n", "&"]));
}

describe("redactDebugText against the previous chain", () => {
  it.each([
    "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEv\n-----END RSA PRIVATE KEY-----\nb",
    "k myPrivateKey=-----BEGIN PRIVATE KEY-----\nMIIE\nmore",
    '{"cookie": "sid=1; a=2"} {"hasShareUrl": true} {"shareUrl": "https://quillo.app/s/abc"} shareUrl: https://x/s, n',
    'authorization: "Basic abc" Authorization: Bearer abc.def-123456789 Set-Cookie=a=1; Path=/\nnext',
    "run --api-key=s3cr3t --fps 30 quillo-capture --access-token 'abc def' --fps 30",
    '{\n  "name": "x",\n  "password": "pw\\"1",\n  "n": 2\n}',
    '{"accessKey":"qk_live_0123456789abcdef","n":1} x=1&token=abc123&page=2 code: abcd code: 123 code=12',
    "x\nsecret: a b c\ny https://cdn.example/v.mp4?sig=abc&size=2 quillo://done#access_token=abc",
    "-.token=abc123 next opts -password=hunter22 x my access token: 'v' secret access key = \"w\"",
  ])("%j", (text) => {
    expect(redactDebugText(text)).toBe(redactPrevious(text));
  });

  it("gives the same output on 10,000 generated log lines", () => {
    const next = random(0x5eed);
    const differing: { line: string; now: string; before: string }[] = [];
    for (let i = 0; i < 10_000; i++) {
      const line = logLine(next);
      const now = redactDebugText(line);
      const before = redactPrevious(line);
      if (now !== before && differing.length < 5) differing.push({ line, now, before });
    }
    expect(differing).toEqual([]);
  }, 120_000);
});
