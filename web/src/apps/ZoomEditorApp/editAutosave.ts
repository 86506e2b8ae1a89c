// Loading a take's saved edits and saving them back one second after the last change. Saves run
// strictly one after another; a take load waits for them, so a take reopened right after editing
// reads what was just saved.
import { recordDebugLog } from "../../lib/debugLog";
import { commands } from "../../shell/generated/commands";
import { errorMessage } from "../../shell/errors";
import {
  autosaveAllowed,
  loadNotice,
  PERSISTENCE_CATEGORY,
  readEditDocument,
  type EditDocumentAnswer,
  type EditDocumentReading,
} from "./editDocument";

export const AUTOSAVE_DELAY_MS = 1_000;

export type SaveOutcome = { ok: true } | { ok: false; error: string };

export interface EditStore {
  load(takeId: string): Promise<EditDocumentAnswer>;
  save(takeId: string, text: string): Promise<SaveOutcome>;
}

export const commandEditStore: EditStore = {
  async load(takeId) {
    const r = await commands.zoomLoadEditDocument(takeId);
    return r.status === "ok" ? { ok: true, text: r.data } : { ok: false, error: errorMessage(r.error) };
  },
  async save(takeId, text) {
    const r = await commands.zoomSaveEditDocument(takeId, text);
    return r.status === "ok" ? { ok: true } : { ok: false, error: errorMessage(r.error) };
  },
};

export interface Notice {
  kind: "warning" | "dataLoss";
  message: string;
}

export const SAVE_FAILED_NOTICE = "Quillo couldn't save this take's edits to disk. Keep editing — it retries the next time something changes.";
export function lostEditsNotice(takeId: string): string {
  return `Quillo couldn't save your last edits to ${takeId}, so those changes were lost. Its earlier saved edits are unaffected.`;
}

export interface AutosaveHooks {
  notify(notice: Notice): void;
  log?(level: "warn" | "error", message: string, data: Record<string, unknown>): void;
  setTimer?(callback: () => void, ms: number): unknown;
  clearTimer?(handle: unknown): void;
}

interface PendingSave {
  takeId: string;
  text: string;
  generation: number;
}

export class EditAutosave {
  private generation = 0;
  private takeId: string | null = null;
  private enabled = false;
  private baseline: string | null = null;
  private pending: PendingSave | null = null;
  private timer: unknown = null;
  private chain: Promise<void> = Promise.resolve();
  private running = 0;
  private failedTakes = new Set<string>();
  private readonly log: NonNullable<AutosaveHooks["log"]>;
  private readonly setTimer: NonNullable<AutosaveHooks["setTimer"]>;
  private readonly clearTimer: NonNullable<AutosaveHooks["clearTimer"]>;

  constructor(
    private readonly store: EditStore,
    private readonly hooks: AutosaveHooks,
  ) {
    this.log = hooks.log ?? ((level, message, data) => recordDebugLog(level, PERSISTENCE_CATEGORY, message, data));
    this.setTimer = hooks.setTimer ?? ((cb, ms) => setTimeout(cb, ms));
    this.clearTimer = hooks.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));
  }

  get autosaveOn(): boolean {
    return this.enabled;
  }

  // Flushes what is pending, waits for the saves to finish, then reads the take's document. The
  // caller turns the reading into the editor state and hands its serialised text to `loaded`.
  async load(takeId: string, durationMs: number): Promise<EditDocumentReading> {
    this.flush();
    // Saves still running belong to the previous load from here on.
    this.generation += 1;
    this.enabled = false;
    this.takeId = null;
    this.failedTakes.clear();
    await this.drained();
    const reading = readEditDocument(await this.store.load(takeId), takeId, durationMs);
    for (const w of reading.warnings) this.log("warn", w.message, w.data);
    const notice = loadNotice(reading.document);
    if (notice) this.hooks.notify({ kind: "warning", message: notice });
    return reading;
  }

  // The take's state as opened: its text is the baseline that an unchanged editor never rewrites.
  loaded(takeId: string, text: string, reading: EditDocumentReading): void {
    this.takeId = takeId;
    this.baseline = text;
    this.enabled = autosaveAllowed(reading.document);
    this.pending = null;
    this.stopTimer();
  }

  changed(text: string): void {
    if (!this.enabled || this.takeId === null) return;
    if (this.running === 0 && text === this.baseline) {
      this.pending = null;
      this.stopTimer();
      return;
    }
    this.pending = { takeId: this.takeId, text, generation: this.generation };
    this.stopTimer();
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.flush();
    }, AUTOSAVE_DELAY_MS);
  }

  // Starts the pending save, if any; resolves when every save so far has finished.
  flush(): Promise<void> {
    this.stopTimer();
    const save = this.pending;
    this.pending = null;
    if (save) {
      this.running += 1;
      this.chain = this.chain.then(() => this.run(save)).finally(() => {
        this.running -= 1;
      });
    }
    return this.drained();
  }

  drained(): Promise<void> {
    return this.chain;
  }

  private async run(save: PendingSave): Promise<void> {
    let outcome: SaveOutcome;
    try {
      outcome = await this.store.save(save.takeId, save.text);
    } catch (error) {
      outcome = { ok: false, error: errorMessage(error) };
    }
    if (outcome.ok) {
      if (save.generation === this.generation) this.baseline = save.text;
      return;
    }
    this.log("error", "Could not save this take's edits", { takeId: save.takeId, error: outcome.error });
    if (this.failedTakes.has(save.takeId)) return;
    this.failedTakes.add(save.takeId);
    if (save.generation === this.generation) this.hooks.notify({ kind: "warning", message: SAVE_FAILED_NOTICE });
    else this.hooks.notify({ kind: "dataLoss", message: lostEditsNotice(save.takeId) });
  }

  private stopTimer(): void {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}
