import { afterEach, describe, expect, it } from "vitest";
import { fail, fakeBridge, ok } from "../testing/fakeBridge";
import { migrateStoredCredential } from "./migrateStoredCredential";

const REF_A = `native-v1:${"a".repeat(64)}`;
const REF_B = `native-v1:${"b".repeat(64)}`;

function scope(key: string) {
  return JSON.stringify({ scope: `https://quillo.app\n${key}`, email: "x@example.com" });
}

afterEach(() => localStorage.clear());

describe("migrateStoredCredential", () => {
  it.each([
    {
      name: "moves a legacy access_key and removes it",
      stored: { access_key: "qk_raw_one" },
      answer: ok(REF_A),
      sent: ["qk_raw_one"],
      after: { "quillo.credential-reference": REF_A },
    },
    {
      name: "takes quillo_access_key when access_key is blank, and removes both",
      stored: { access_key: "   ", quillo_access_key: "qk_raw_two" },
      answer: ok(REF_A),
      sent: ["qk_raw_two"],
      after: { "quillo.credential-reference": REF_A },
    },
    {
      name: "never replaces a valid stored reference",
      stored: { "quillo.credential-reference": REF_B, access_key: "qk_raw_one" },
      answer: ok(REF_A),
      sent: [],
      after: { "quillo.credential-reference": REF_B },
    },
    {
      name: "replaces an invalid stored reference",
      stored: { "quillo.credential-reference": "native-v1:short", access_key: "qk_raw_one" },
      answer: ok(REF_A),
      sent: ["qk_raw_one"],
      after: { "quillo.credential-reference": REF_A },
    },
    {
      name: "moves the key in the sign-in scope and drops the record",
      stored: { "quillo.auth-user": scope("qk_scoped") },
      answer: ok(REF_A),
      sent: ["qk_scoped"],
      after: { "quillo.credential-reference": REF_A },
    },
    {
      name: "keeps a sign-in record whose scope already holds a reference",
      stored: { "quillo.auth-user": scope(REF_B) },
      answer: ok(REF_A),
      sent: [],
      after: { "quillo.auth-user": scope(REF_B) },
    },
    {
      name: "drops a sign-in record that is not JSON and uses the legacy key",
      stored: { "quillo.auth-user": "{not json", access_key: "qk_raw_one" },
      answer: ok(REF_A),
      sent: ["qk_raw_one"],
      after: { "quillo.credential-reference": REF_A },
    },
    {
      name: "removes the stored reference when the move fails",
      stored: { "quillo.credential-reference": "garbage", access_key: "qk_raw_one" },
      answer: fail("Desktop credential is invalid."),
      sent: ["qk_raw_one"],
      after: {},
    },
    {
      name: "refuses an answer that is not a reference",
      stored: { access_key: "qk_raw_one" },
      answer: ok("qk_raw_one"),
      sent: ["qk_raw_one"],
      after: {},
    },
    {
      name: "an empty answer removes the stored reference",
      stored: { "quillo.credential-reference": "old", quillo_access_key: "qk_raw_two" },
      answer: ok(""),
      sent: ["qk_raw_two"],
      after: {},
    },
  ])("$name", async ({ stored, answer, sent, after }) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    const bridge = fakeBridge({ migrate_desktop_credential: answer });
    await migrateStoredCredential();
    expect(bridge.callsOf("migrate_desktop_credential").map((c) => c.args.accessKey)).toEqual(sent);
    const left: Record<string, string> = {};
    for (let i = 0; i < localStorage.length; i++) {
      const k = localStorage.key(i)!;
      left[k] = localStorage.getItem(k)!;
    }
    expect(left).toEqual(after);
  });
});
