import { describe, expect, it } from "vitest";
import { setupRows } from "./setupRows";

const none = { includeCamera: false, setupItemsDone: [], folderChangedHere: false, productionActivatedAt: null };

describe("setupRows", () => {
  it.each([
    ["screenshots", ["output", "camera", "share"]],
    ["tutorials", ["camera", "output", "share"]],
    ["bug_reports", ["camera", "output", "share"]],
    [null, ["camera", "output", "share"]],
  ] as const)("intent %s orders the rows %j", (intent, order) => {
    expect(setupRows(intent, none).map((r) => r.key)).toEqual(order);
  });

  it.each([
    [{ includeCamera: true }, ["camera"]],
    [{ setupItemsDone: ["default_output_set"] }, ["output"]],
    [{ setupItemsDone: ["camera_enabled"] }, []],
    [{ folderChangedHere: true }, ["output"]],
    [{ productionActivatedAt: "2026-01-01T00:00:00.000Z" }, ["share"]],
  ])("%j marks %j done", (patch, done) => {
    expect(setupRows(null, { ...none, ...patch }).filter((r) => r.done).map((r) => r.key)).toEqual(done);
  });
});
