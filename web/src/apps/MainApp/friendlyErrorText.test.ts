import { describe, expect, it } from "vitest";
import { friendlyErrorText } from "./friendlyErrorText";

const CONNECT_LATER = "Quillo couldn't connect right now. Try again in a moment.";
const NETWORK = "Quillo couldn't connect right now. Check your network and try again.";
const PICKER = "The system did not finish showing the recorder picker. Try again.";
const SESSION = "Your session expired or access was denied. Sign in again and retry.";
const WRONG = "Something went wrong. Try again.";
const OFFLINE = "Could not reach the network. Check your connection and try again.";
const DISK_FULL = "Your disk is full. Free up some space and try again.";

describe("friendlyErrorText", () => {
  it.each([
    ["", WRONG],
    ["   \n", WRONG],
    ["Command quillo-dev is not registered at this address", CONNECT_LATER],
    ["Start it from another terminal", CONNECT_LATER],
    ["run `npm run dev` first", CONNECT_LATER],
    ["Could not reach Quillo", NETWORK],
    ["connect ECONNREFUSED 127.0.0.1:443", NETWORK],
    ["Connection Refused", NETWORK],
    ["SSL certificate problem", NETWORK],
    ["List failed with HTTP 404: gone", NETWORK],
    ["Picker native window missing", PICKER],
    ["capture picker native window timed out", PICKER],
    ["no WindowServer id", PICKER],
    ["Access check failed with HTTP 401: nope", SESSION],
    ["HTTP\t403", SESSION],
    ["access check failed", SESSION],
    // 4010 is not the whole word 401; a network rule ahead of it wins for 404.
    ["HTTP 4010 odd", "HTTP 4010 odd"],
    ["Start it from another terminal; HTTP 401", CONNECT_LATER],
    // A full disk reads as such, also inside a long error of the capture program.
    [`Could not write screenshot ${"/home/u/.local/share/Quillo/".repeat(6)}sht_a.png: No space left on device`, DISK_FULL],
    ["write failed: Disk quota exceeded", DISK_FULL],
    // Sign-in without a network, and the identity service's other words, never name it.
    ["Could not reach the network for Vantrel sign-in setup: curl: (6) Could not resolve host: id.example", OFFLINE],
    ["Could not reach the network for Vantrel sign in.", OFFLINE],
    ["Vantrel identity is unavailable right now (HTTP 503). Try again shortly.", "The sign-in service is unavailable right now (HTTP 503). Try again shortly."],
    ["Vantrel sign in failed: access_denied", "Sign-in failed: access_denied"],
    ["x".repeat(161), WRONG],
    ["x".repeat(160), "x".repeat(160)],
    ["  Requested recording is not active.  ", "Requested recording is not active."],
  ])("%j → %j", (text, sentence) => {
    expect(friendlyErrorText(text)).toBe(sentence);
  });

  // What the access check's transport reports offline: each failure reads as what it is.
  it.each([
    ["Access check failed (curl exit 6): curl: (6) Could not resolve host: quillo.app", NETWORK],
    [
      "Access check failed (curl exit 7): curl: (7) Failed to connect to quillo.app port 443 after 3 ms: Couldn't connect to server",
      NETWORK,
    ],
    [
      "Access check failed (curl exit 28): curl: (28) Operation timed out after 15001 milliseconds with 0 bytes received",
      NETWORK,
    ],
    ["Access check failed (curl exit 35): curl: (35) OpenSSL SSL_connect: Connection reset by peer", NETWORK],
    ["Access check failed (curl exit 56): curl: (56) Recv failure: Connection reset by peer", NETWORK],
    ["Access check failed with HTTP 401: Invalid desktop key.", SESSION],
    // Exit 22 is no network failure; exit 60 has the certificate rule.
    ["Access check failed (curl exit 22): curl: (22) The requested URL returned error", SESSION],
  ])("offline: %j → %j", (text, sentence) => {
    expect(friendlyErrorText(text)).toBe(sentence);
  });
});
