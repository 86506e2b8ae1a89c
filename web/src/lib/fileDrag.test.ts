import { describe, expect, it } from "vitest";
import { fail, fakeBridge, ok } from "../testing/fakeBridge";
import { dragDistanceReached, startFileDrag } from "./fileDrag";

describe("fileDrag", () => {
  it.each([
    { to: { x: 105, y: 100 }, reached: false },
    { to: { x: 106, y: 100 }, reached: true },
    { to: { x: 104, y: 105 }, reached: true },
  ])("a press moved to $to.x,$to.y starts a drag: $reached", ({ to, reached }) => {
    expect(dragDistanceReached({ x: 100, y: 100 }, to)).toBe(reached);
  });

  it("starts a copy drag of the files and answers how it ended", async () => {
    const bridge = fakeBridge({ "shell:drag.start_drag": ok({ result: "cancelled" }) });
    await expect(startFileDrag(["/cache/screenshot-drag/sht_a/1-a.png"])).resolves.toBe("cancelled");
    expect(bridge.callsOf("shell:drag.start_drag")[0]?.args).toEqual({
      item: ["/cache/screenshot-drag/sht_a/1-a.png"],
      icon: null,
      mode: "copy",
    });
  });

  it("rejects with the desktop's sentence when the drag cannot start", async () => {
    fakeBridge({ "shell:drag.start_drag": fail("The file /etc/passwd may not be dragged: outside the scope") });
    await expect(startFileDrag(["/etc/passwd"])).rejects.toBe("The file /etc/passwd may not be dragged: outside the scope");
  });
});
