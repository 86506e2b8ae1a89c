import { describe, expect, it } from "vitest";
import { parseJsonRecord } from "./jsonRecord";

describe("parseJsonRecord", () => {
  it.each([
    ['{"a":1}', { a: 1 }],
    ["{}", {}],
    [null, null],
    ["", null],
    ["{broken", null],
    ["null", null],
    ["[1,2]", null],
    ['"text"', null],
    ["42", null],
  ])("%j reads as %j", (text, expected) => {
    expect(parseJsonRecord(text)).toEqual(expected);
  });
});
