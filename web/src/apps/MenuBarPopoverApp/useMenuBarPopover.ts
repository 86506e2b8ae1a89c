// The tray popover's state and actions: one action at a time under its busy label, background
// refreshes that fail silently, and settings changes where the last one wins.
import { useCallback, useEffect, useRef, useState } from "react";
import { commands } from "../../shell/generated/commands";
import { emitTo, listen } from "../../shell/events";
import { unwrapCommand } from "../../shell/errors";
import { DEFAULT_DESKTOP_CONTEXT, type DesktopContext } from "../../shell/desktopContext";
import { readRecorderSettings, updateRecorderSettings, type RecorderSettings } from "../../lib/recorderSettings";
import {
  BUSY,
  HIDE_AFTER_BLUR_MS,
  SCREENSHOT_FAILED,
  SETTINGS_LOAD_FAILED,
  actionErrorText,
  isSignedIn,
  mergeScreenshotPatch,
  storedKey,
  takeAccessCheckTurn,
  type BusyLabel,
  type PopoverTab,
  type ScreenshotSettings,
  type ScreenshotSettingsPatch,
  type ShortcutStatus,
} from "./popoverModel";

const SHORTCUT_STATUS_EVENT = "screenshot-shortcut-status";

function hidePopoverQuietly(): void {
  unwrapCommand(commands.hideMenuBarPopoverWindow()).catch(() => console.warn("Failed to hide menu bar popover"));
}

async function loadDesktopContext(): Promise<DesktopContext> {
  try {
    return (await commands.getDesktopContext()) as unknown as DesktopContext;
  } catch {
    return DEFAULT_DESKTOP_CONTEXT;
  }
}

export interface MenuBarPopover {
  tab: PopoverTab;
  setTab: (tab: PopoverTab) => void;
  busy: BusyLabel | null;
  error: string | null;
  signedIn: boolean;
  recorder: RecorderSettings;
  screenshot: ScreenshotSettings | null;
  shortcuts: ShortcutStatus | null;
  close: () => void;
  openQuillo: () => void;
  startRecording: () => void;
  fullScreen: () => void;
  area: () => void;
  scrolling: () => void;
  extractText: () => void;
  chooseFolder: () => void;
  quit: () => void;
  changeScreenshot: (patch: ScreenshotSettingsPatch) => void;
  changeRecorder: (patch: Partial<RecorderSettings>) => void;
}

export function useMenuBarPopover(): MenuBarPopover {
  const [tab, setTab] = useState<PopoverTab>("record");
  const [busy, setBusy] = useState<BusyLabel | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [key, setKey] = useState(() => storedKey());
  const [recorder, setRecorder] = useState<RecorderSettings>(() => readRecorderSettings());
  const [screenshot, setScreenshot] = useState<ScreenshotSettings | null>(null);
  const [shortcuts, setShortcuts] = useState<ShortcutStatus | null>(null);

  const busyRef = useRef<BusyLabel | null>(null);
  const settingsCounter = useRef(0);
  const reloadCounter = useRef(0);
  const context = useRef<Promise<DesktopContext> | null>(null);
  const desktopContext = () => (context.current ??= loadDesktopContext());
  // The latest values for work that finishes after a render.
  const keyRef = useRef(key);
  keyRef.current = key;
  const recorderRef = useRef(recorder);
  recorderRef.current = recorder;

  const run = useCallback((label: BusyLabel, action: () => Promise<unknown>) => {
    if (busyRef.current !== null) return;
    busyRef.current = label;
    setBusy(label);
    setError(null);
    void (async () => {
      try {
        await action();
      } catch (e) {
        setError(actionErrorText(e));
      } finally {
        busyRef.current = null;
        setBusy(null);
      }
    })();
  }, []);

  const reloadScreenshotSettings = useCallback(async () => {
    const mine = ++reloadCounter.current;
    try {
      const settings = (await unwrapCommand(commands.getScreenshotSettings())) as ScreenshotSettings;
      if (mine === reloadCounter.current) setScreenshot(settings);
    } catch {
      if (mine !== reloadCounter.current) return;
      setScreenshot(null);
      setError(SETTINGS_LOAD_FAILED);
    }
  }, []);

  const setAuthContext = useCallback(async () => {
    const { webUrl } = await desktopContext();
    await unwrapCommand(commands.setScreenshotAuthContext({ accessKey: keyRef.current || null, apiBaseUrl: webUrl }));
  }, []);

  const sendRecordingContext = useCallback(async () => {
    const { webUrl } = await desktopContext();
    await unwrapCommand(
      commands.setRecordingShortcutContext({
        accessKey: keyRef.current || null,
        apiBaseUrl: webUrl,
        systemAudio: recorderRef.current.includeSystemAudio,
      }),
    );
  }, []);

  const refreshAccount = useCallback(async () => {
    await setAuthContext().catch(() => undefined);
    if (!takeAccessCheckTurn(Date.now())) return;
    const accessKey = keyRef.current;
    if (!accessKey) return;
    const { webUrl } = await desktopContext();
    await commands.checkAccess({ accessKey, apiBaseUrl: webUrl }).catch(() => undefined);
  }, [setAuthContext]);

  // Mount: settings, account, shortcut status (an event that arrived first wins over the answer).
  useEffect(() => {
    void reloadScreenshotSettings();
    void refreshAccount();
    let live = true;
    let heard = false;
    const stop = listen<ShortcutStatus>(SHORTCUT_STATUS_EVENT, ({ payload }) => {
      heard = true;
      if (live) setShortcuts(payload);
    });
    commands.getCurrentScreenshotShortcutStatus().then(
      (status) => {
        if (live && !heard) setShortcuts(status as ShortcutStatus);
      },
      () => undefined,
    );
    return () => {
      live = false;
      void stop.then((fn) => fn());
    };
  }, [reloadScreenshotSettings, refreshAccount]);

  // The recording context on mount and whenever system audio changes.
  useEffect(() => {
    void sendRecordingContext().catch(() => undefined);
  }, [recorder.includeSystemAudio, sendRecordingContext]);

  // Focus: a gain starts the popover afresh; a loss hides it shortly after unless focus returns.
  useEffect(() => {
    let pendingHide: ReturnType<typeof setTimeout> | null = null;
    const cancelHide = () => {
      if (pendingHide !== null) clearTimeout(pendingHide);
      pendingHide = null;
    };
    const onFocus = () => {
      cancelHide();
      setTab("record");
      setError(null);
      const next = storedKey();
      keyRef.current = next;
      setKey(next);
      const settings = readRecorderSettings();
      recorderRef.current = settings;
      setRecorder(settings);
      void reloadScreenshotSettings();
      void refreshAccount();
    };
    const onBlur = () => {
      cancelHide();
      // Already hidden (the icon's second click): nothing to hide.
      if (document.visibilityState === "hidden") return;
      pendingHide = setTimeout(() => {
        pendingHide = null;
        hidePopoverQuietly();
      }, HIDE_AFTER_BLUR_MS);
    };
    // A hide within the delay ends this showing; the pending hide would close the next one.
    const onVisibility = () => {
      if (document.visibilityState === "hidden") cancelHide();
    };
    window.addEventListener("focus", onFocus);
    window.addEventListener("blur", onBlur);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      cancelHide();
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, [reloadScreenshotSettings, refreshAccount]);

  const hidePopover = () => unwrapCommand(commands.hideMenuBarPopoverWindow());

  const openMain = async () => {
    await unwrapCommand(commands.showMainWindow());
    await hidePopover().catch(() => undefined);
  };

  const screenshotAction = (label: BusyLabel, command: () => Promise<unknown>) =>
    run(label, async () => {
      await setAuthContext();
      await hidePopover();
      try {
        await command();
      } catch (e) {
        const message = e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : SCREENSHOT_FAILED;
        await emitTo("main", "quillo-screenshot-flow-error", { message }).catch(() => undefined);
        throw new Error(message);
      }
    });

  const changeScreenshot = (patch: ScreenshotSettingsPatch) => {
    const mine = ++settingsCounter.current;
    setScreenshot((s) => mergeScreenshotPatch(s, patch));
    setError(null);
    unwrapCommand(commands.updateScreenshotSettings(patch)).then(
      (settings) => {
        if (mine === settingsCounter.current) setScreenshot(settings as ScreenshotSettings);
      },
      (e: unknown) => {
        setError(actionErrorText(e));
        if (mine === settingsCounter.current) void reloadScreenshotSettings();
      },
    );
  };

  const changeRecorder = (patch: Partial<RecorderSettings>) => {
    const stored = updateRecorderSettings(patch);
    recorderRef.current = stored;
    setRecorder(stored);
  };

  const signedIn = isSignedIn(key);
  const announceKey = () => emitTo("recorder", "desktop-access-key-updated", { accessKey: keyRef.current });

  return {
    tab,
    setTab,
    busy,
    error,
    signedIn,
    recorder,
    screenshot,
    shortcuts,
    close: hidePopoverQuietly,
    openQuillo: () => run(BUSY.openQuillo, openMain),
    startRecording: () => {
      if (!signedIn) {
        run(BUSY.openQuillo, openMain);
        return;
      }
      run(BUSY.startRecording, async () => {
        await Promise.all([sendRecordingContext().catch(() => undefined), announceKey().catch(() => undefined)]);
        await hidePopover();
        await unwrapCommand(commands.showCapturePickerWindow());
        await Promise.all([sendRecordingContext(), announceKey()]);
      });
    },
    fullScreen: () =>
      screenshotAction(BUSY.fullScreen, () =>
        unwrapCommand(
          commands.captureScreenshotFullScreen({ accessKey: null, actions: null, apiBaseUrl: null, displayStrategy: "cursor" }),
        ),
      ),
    area: () => screenshotAction(BUSY.area, () => unwrapCommand(commands.showScreenshotCapturePicker())),
    scrolling: () =>
      screenshotAction(BUSY.scrolling, () => unwrapCommand(commands.showScreenshotCapturePickerWithOptions({ scrolling: true }))),
    extractText: () =>
      screenshotAction(BUSY.extractText, () =>
        unwrapCommand(
          commands.showScreenshotCapturePickerWithOptions({
            actions: { copyImage: false, saveOffline: null, upload: null, extractText: true },
            hideObstructingWindows: null,
          }),
        ),
      ),
    chooseFolder: () =>
      run(BUSY.chooseFolder, async () => {
        await unwrapCommand(commands.chooseScreenshotFolder());
        await reloadScreenshotSettings();
      }),
    quit: () => run(BUSY.quit, () => commands.quitQuillo()),
    changeScreenshot,
    changeRecorder,
  };
}
