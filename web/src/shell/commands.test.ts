import { afterEach, describe, expect, it, vi } from "vitest";
import { setBridgeForTests, type Bridge } from "./bridge";
import { CommandError, COMMAND_ERROR_FALLBACK, commandErrorKind, errorMessage, unwrapCommand } from "./errors";
import { commandNames, commands } from "./generated/commands";

type Sent = { command: string; args: Record<string, unknown> };

// A fake channel: answers by command name and records what was sent.
function fakeBridge(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const sent: Sent[] = [];
  const bridge: Bridge = {
    async postMessage(message) {
      sent.push(message);
      const answer = answers[message.command];
      if (!answer) return { ok: false, error: `Command ${message.command} not found` };
      try {
        return { ok: true, value: answer(message.args) };
      } catch (error) {
        return { ok: false, error };
      }
    },
  };
  setBridgeForTests(bridge);
  return sent;
}

afterEach(() => setBridgeForTests(null));

describe("command bindings", () => {
  it("has one method per command, named in lower camel case", () => {
    expect(commandNames).toHaveLength(131);
    expect(Object.keys(commands)).toHaveLength(131);
    for (const [snake, camel] of [
      ["append_debug_logs", "appendDebugLogs"],
      ["quit_quillo", "quitQuillo"],
      ["start_vantrel_sign_in", "startVantrelSignIn"],
      ["show_capture_picker_window_for_app_control", "showCapturePickerWindowForAppControl"],
    ] as const) {
      expect(commandNames).toContain(snake);
      expect(commands).toHaveProperty(camel);
    }
  });

  it("sends positional arguments under the table's keys, and {} without arguments", async () => {
    const sent = fakeBridge({
      finish_capture_picker_selection: () => null,
      hide_recorder_window: () => null,
      upload_screenshot_artifact: () => ({ id: "a" }),
    });
    await commands.finishCapturePickerSelection({ kind: "display" }, 7);
    await commands.hideRecorderWindow();
    await commands.uploadScreenshotArtifact("a1");
    await commands.uploadScreenshotArtifact("a1", null, "https://x");
    expect(sent).toEqual([
      { command: "finish_capture_picker_selection", args: { target: { kind: "display" }, sessionId: 7 } },
      { command: "hide_recorder_window", args: {} },
      { command: "upload_screenshot_artifact", args: { artifactId: "a1" } },
      { command: "upload_screenshot_artifact", args: { artifactId: "a1", accessKey: null, apiBaseUrl: "https://x" } },
    ]);
  });

  it("result commands answer ok or error; value commands answer the value itself", async () => {
    const record = { kind: "failed", message: "Could not change who can see this recording." };
    fakeBridge({
      set_recording_visibility: () => {
        throw record;
      },
      claim_app_control_request: () => null,
      get_desktop_context: () => ({ webUrl: "https://w", recordingCommand: "c" }),
      finish_running_scrolling_capture: () => true,
      quit_quillo: () => null,
      finish_scrolling_capture: () => {
        throw "invalid args `sessionId` for command `finish_scrolling_capture`: bad";
      },
    });
    const vis = await commands.setRecordingVisibility({ id: "r" });
    expect(vis).toEqual({ status: "error", error: record });
    await expect(unwrapCommand(commands.setRecordingVisibility({ id: "r" }))).rejects.toMatchObject({
      name: "CommandError",
      message: record.message,
      detail: record,
    });
    expect(await commands.claimAppControlRequest()).toEqual({ status: "ok", data: null });
    expect(await unwrapCommand(commands.claimAppControlRequest())).toBeNull();
    expect(await commands.getDesktopContext()).toEqual({ webUrl: "https://w", recordingCommand: "c" });
    expect(await commands.finishRunningScrollingCapture()).toBe(true);
    expect(await commands.quitQuillo()).toBeUndefined();
    // A value command's rejection is thrown on as it came.
    await expect(commands.finishScrollingCapture(1)).rejects.toBe(
      "invalid args `sessionId` for command `finish_scrolling_capture`: bad",
    );
  });

  it("a failure of the channel itself is thrown, not turned into an error answer", async () => {
    const broken = new Error("the window is gone");
    setBridgeForTests({ postMessage: vi.fn().mockRejectedValue(broken) });
    await expect(commands.hideRecorderWindow()).rejects.toBe(broken);
    setBridgeForTests(null);
    await expect(commands.hideRecorderWindow()).rejects.toBeInstanceOf(Error);
  });
});

describe("error helpers", () => {
  it.each([
    ["a text", "Could not hide the recorder.", "Could not hide the recorder."],
    ["a record with a message", { kind: "portBusy", message: "The port is busy." }, "The port is busy."],
    ["a record without a string message", { kind: "failed", message: 3 }, COMMAND_ERROR_FALLBACK],
    ["the number 5", 5, COMMAND_ERROR_FALLBACK],
    ["null", null, COMMAND_ERROR_FALLBACK],
  ])("CommandError from %s", (_, detail, message) => {
    const e = new CommandError(detail);
    expect(e).toBeInstanceOf(Error);
    expect(e.name).toBe("CommandError");
    expect(e.message).toBe(message);
    expect(e.detail).toBe(detail);
    expect(errorMessage(e)).toBe(message);
  });

  it("commandErrorKind reads the kind of a record error only", () => {
    expect(commandErrorKind(new CommandError({ kind: "webSignInRequired", message: "m" }))).toBe("webSignInRequired");
    expect(commandErrorKind(new CommandError("text"))).toBeNull();
    expect(commandErrorKind(new CommandError({ kind: 1 }))).toBeNull();
    expect(commandErrorKind({ kind: "portBusy" })).toBeNull();
    expect(commandErrorKind(new Error("x"))).toBeNull();
  });

  it("errorMessage takes an Error's message, a string as it is, else the fallback", () => {
    expect(errorMessage(new Error("boom"))).toBe("boom");
    expect(errorMessage("plain")).toBe("plain");
    expect(errorMessage({ message: "not an Error" })).toBe(COMMAND_ERROR_FALLBACK);
    expect(errorMessage(undefined, "Could not load.")).toBe("Could not load.");
  });

  it("unwrapCommand passes a failed call through unchanged", async () => {
    const e = new Error("channel");
    await expect(unwrapCommand(Promise.reject(e))).rejects.toBe(e);
  });
});
