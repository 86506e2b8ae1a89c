import { afterEach, describe, expect, it } from "vitest";
import { isSecretName, redactDebugText, redactLogText, setScrubbedAccessKey } from "./redact";

afterEach(() => {
  setScrubbedAccessKey(null);
  localStorage.clear();
});

describe("redactDebugText", () => {
  it.each([
    ["PEM block", "a\n-----BEGIN RSA PRIVATE KEY-----\nMIIEv\n-----END RSA PRIVATE KEY-----\nb", "a\n[redacted-private-key]\nb"],
    ["unterminated PEM under a private-key member", "k myPrivateKey=-----BEGIN PRIVATE KEY-----\nMIIE\nmore", "k myPrivateKey=[redacted-private-key]"],
    ["user and password in an address", "fetch https://user:hunter2@example.com/x", "fetch https://[redacted]:[redacted]@example.com/x"],
    ["media file name", "GET /media/take_01.mp4 200", "GET /media/[redacted] 200"],
    ["media respects case", "GET /MEDIA/take_01.mp4", "GET /MEDIA/take_01.mp4"],
    ["signed link members", "https://b.s3.amazonaws.com/k?X-Amz-Signature=deadbeef&x=1", "https://b.s3.amazonaws.com/k?X-Amz-Signature=[redacted]&x=1"],
    ["preview member", "/v?preview=abc123&t=1", "/v?preview=[redacted]&t=1"],
    ["quoted cookie member", '{"cookie": "sid=1; a=2"}', '{"cookie": "[redacted]"}'],
    ["hasShareUrl stays", '{"hasShareUrl": true, "n": 1}', '{"hasShareUrl": true, "n": 1}'],
    ["bare hasShareUrl stays", "hasShareUrl: false", "hasShareUrl: false"],
    ["quoted share link", '{"shareUrl": "https://quillo.app/s/abc"}', '{"shareUrl": "[redacted]"}'],
    ["bare share link", "shareUrl: https://quillo.app/s/abc, next", "shareUrl: [redacted], next"],
    ["authorization line with a quoted value", 'authorization: "Basic abc"', "authorization: [redacted]"],
    ["authorization header", "Authorization: Bearer abc.def-123456789", "Authorization: [redacted]"],
    ["bearer with 12 token characters", "sent Bearer abcdefghijkl now", "sent Bearer [redacted] now"],
    ["bearer with 11 token characters", "sent Bearer abcdefghijk now", "sent Bearer abcdefghijk now"],
    ["set-cookie to the end of the line", "Set-Cookie=a=1; Path=/\nnext", "Set-Cookie: [redacted]\nnext"],
    ["option with equals", "run --api-key=s3cr3t --fps 30", "run --api-key=[redacted] --fps 30"],
    ["option with a space", "quillo-capture --access-token 'abc def' --fps 30", "quillo-capture --access-token [redacted] --fps 30"],
    ["pretty JSON password keeps its quotes", '{\n  "name": "x",\n  "password": "pw\\"1",\n  "n": 2\n}', '{\n  "name": "x",\n  "password": "[redacted]",\n  "n": 2\n}'],
    ["affixed quoted member", '{"accessKey":"qk_live_0123456789abcdef","n":1}', '{"accessKey":"[redacted]","n":1}'],
    ["bare member", "x=1&token=abc123&page=2", "x=1&token=[redacted]&page=2"],
    ["a text that starts with a sensitive name", "token=abc123&page=2", "token=[redacted]"],
    ["code with four characters", "code: abcd", "code: [redacted]"],
    ["code with three digits", "code: 123", "code: 123"],
    ["code with two digits", "code=12", "code=12"],
    ["line starting with a sensitive name", "x\nsecret: a b c\ny", "x\nsecret: [redacted]\ny"],
    ["query member sig", "https://cdn.example/v.mp4?sig=abc&size=2", "https://cdn.example/v.mp4?sig=[redacted]&size=2"],
    ["fragment token", "quillo://done#access_token=abc", "quillo://done#access_token=[redacted]"],
    ["JWT", "t eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end", "t [redacted-jwt] end"],
    ["JWT with short segment", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln"],
    ["AWS key id", "key AKIAABCDEFGHIJKLMNOP used", "key [redacted-access-key] used"],
    ["AWS key id respects case", "key akiaabcdefghijklmnop used", "key akiaabcdefghijklmnop used"],
    ["e-mail", "mail someone.x+y@example.org now", "mail [email] now"],
    ["ordinary text", "Recording saved to /home/u/Videos/take 3.mp4 (42 MB, 00:01:12)", "Recording saved to /home/u/Videos/take 3.mp4 (42 MB, 00:01:12)"],
  ])("%s", (_name, input, expected) => {
    expect(redactDebugText(input)).toBe(expected);
  });

  it.each([
    ["letters", "x".repeat(400_000)],
    ["dotted", "a.".repeat(200_000)],
    ["base64url", "Ab-_".repeat(100_000)],
    ["affixed names with dashes", `secret_${"-".repeat(50)}`.repeat(420)],
    ["dashes", "-".repeat(24_000)],
    ["option hyphens before affixed names", "--secret_-".repeat(2_400)],
    ["names and dots", "code.".repeat(4_800)],
  ])("leaves a long run of %s without a secret alone", (_name, text) => {
    expect(redactDebugText(text)).toBe(text);
  });

  it.each([
    ["leading dot", "-.token=abc123 next", "-.token=[redacted] next"],
    ["leading hyphen", "opts -password=hunter22 x", "opts -password=[redacted] x"],
  ])("a name behind %s is still found", (_name, input, expected) => {
    expect(redactDebugText(input)).toBe(expected);
  });

  it("is stable: a redacted text stays as it is", () => {
    const once = redactDebugText('authorization: "x"\n{"password": "p", "token": "t1234"} Bearer abcdefghijklmnop');
    expect(redactDebugText(once)).toBe(once);
  });

  it.each([
    { name: "the key handed over", setup: () => setScrubbedAccessKey("qk_live_abcd"), text: "key qk_live_abcd in /x/qk_live_abcd", out: "key [redacted-access-key] in /x/[redacted-access-key]" },
    { name: "the stored credential reference", setup: () => localStorage.setItem("quillo.credential-reference", `native-v1:${"a".repeat(64)}`), text: `ref native-v1:${"a".repeat(64)}.`, out: "ref [redacted-access-key]." },
    { name: "a key shorter than four characters", setup: () => setScrubbedAccessKey("abc"), text: "abc abc", out: "abc abc" },
  ])("scrubs the current access key: $name", ({ setup, text, out }) => {
    setup();
    expect(redactDebugText(text)).toBe(out);
    expect(redactLogText(text)).toBe(out);
  });
});

describe("isSecretName", () => {
  it.each([
    ["apiKey", true],
    ["barcode", true],
    ["X-Amz-Credential", true],
    ["refresh_token", true],
    ["name", false],
    ["hasTempPath", false],
  ])("%s", (name, secret) => {
    expect(isSecretName(name)).toBe(secret);
  });
});
