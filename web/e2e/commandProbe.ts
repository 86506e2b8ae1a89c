// A page for the real program's end-to-end test of the command surface: it calls commands
// through the generated bindings and reports what it got through the shell's test command.
import { announceMounted, invoke } from "../src/shell/bridge";
import { errorMessage, unwrapCommand } from "../src/shell/errors";
import { emit, emitTo, listen } from "../src/shell/events";
import { commands } from "../src/shell/generated/commands";
import { currentWindowLabel } from "../src/shell/windowLabel";

const label = currentWindowLabel() ?? "main";
const report = (text: string) => invoke("shell_page_ready", { label: text });
const OTHERS = ["capture-picker", "recorder", "recording-overlay", "screenshot-actions", "scrolling-capture-frame", "scrolling-capture-controls"];

async function main() {
  // Nothing more to draw: the hidden windows' pages may load.
  announceMounted();
  await listen("probe-to-one-label", (e) => void report(`event:${label}:${JSON.stringify(e.payload)}`));
  if (label !== "main") {
    // The main page may not listen yet: it says hello once it does, and we answer that too.
    await listen("probe-hello", () => void emitTo("main", "probe-listening", label));
    await emitTo("main", "probe-listening", label);
    return;
  }
  const waiting = new Set(OTHERS);
  let sent = false;
  await listen<string>("probe-listening", (e) => {
    waiting.delete(e.payload);
    if (waiting.size === 0 && !sent) {
      sent = true;
      void emitTo("recorder", "probe-to-one-label", { n: 1 });
    }
  });
  await emit("probe-hello");
  await report(`claim:${JSON.stringify(await unwrapCommand(commands.claimAppControlRequest()))}`);
  await report(`complete:${JSON.stringify(await commands.completeAppControlRequest("nope"))}`);
  await report(`status:${JSON.stringify(await commands.getRecordingStatus(null))}`);
  await report(`layout:${JSON.stringify(await commands.setScreenshotStackLayout(-1))}`);
  try {
    await invoke("Quit_quillo");
  } catch (e) {
    await report(`unknown:${errorMessage(e)}`);
  }
  await report("main-done");
}

main().catch((e: unknown) => void report(`probe-failed:${errorMessage(e)}`));
