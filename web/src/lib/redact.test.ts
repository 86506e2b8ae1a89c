import { describe, expect, it } from "vitest";
import { redactLogText } from "./redact";

describe("redactLogText", () => {
  it.each([
    ["Authorization: Bearer abc.def-123", "[redacted]"],
    ["fetch https://user:hunter2@example.com/x", "https://[redacted]@example.com/x"],
    ["https://bucket.s3.amazonaws.com/k?X-Amz-Signature=deadbeef&x=1", "X-Amz-Signature=[redacted]&x=1"],
    ['{"accessKey":"qk_live_0123456789abcdef","n":1}', '{"accessKey":"[redacted]","n":1}'],
    ["quillo-capture --api-key s3cr3t --fps 30", "--api-key [redacted] --fps 30"],
    ["token=abc123&page=2", "token=[redacted]&page=2"],
    ["eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", "[redacted-jwt]"],
    ["key AKIAABCDEFGHIJKLMNOP used", "[redacted-access-key]"],
    ["mail me at someone@example.org", "[email]"],
    ["-----BEGIN PRIVATE KEY-----\nMIIEv\n-----END PRIVATE KEY-----", "[redacted-private-key]"],
  ])("%s", (input, marker) => {
    const out = redactLogText(input);
    expect(out).toContain(marker);
    for (const secret of ["abc.def-123", "hunter2", "deadbeef", "0123456789abcdef", "s3cr3t", "abc123", "c2lnbmF0dXJl", "AKIAABCDEFGHIJKLMNOP", "someone@", "MIIEv"]) {
      expect(out).not.toContain(secret);
    }
  });

  it("leaves ordinary text alone", () => {
    const text = "Recording saved to /home/u/Videos/take 3.mp4 (42 MB, 00:01:12)";
    expect(redactLogText(text)).toBe(text);
  });
});
