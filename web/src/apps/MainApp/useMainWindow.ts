// The page-wide state of the main window: navigation, sign-in, app control, onboarding, and the
// wiring that keeps the desktop program told of the signed-in key.
import { onWindowShown } from "../../lib/windowShown";
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { commands, events } from "../../shell/generated/commands";
import { unwrapCommand } from "../../shell/errors";
import { emitTo, listen, listenUntilCleanup } from "../../shell/events";
import { useDesktopContext } from "../../shell/desktopContext";
import { applyAppTheme, readAppTheme } from "../../shell/theme";
import { recordDebugLog } from "../../lib/debugLog";
import { captureGuide } from "../../lib/captureGuide";
import { createAppControl, type SettingsSection } from "./appControl";
import { createSignInState } from "./signInState";
import { ACTIVE_PAGE_KEY, readActivePage, type ActivePage, type LocalView, type OnboardingState } from "./viewSelection";
import { useRecorderSettings } from "./recorderSettingsHooks";
import { parsePermissions, reportPermissions } from "./onboarding/permissionsModel";
import { announceAnalyticsIdentityChange, withAnalyticsFunnel } from "../../lib/analytics";
import { setScrubbedAccessKey } from "../../lib/redact";
import { reportScreenshotArtifact } from "./productOutcomes";
import type { DebugReportInputs } from "./debugReport";
import { reconcileGuideAtStartup } from "./guide/guideWatchers";

export const FOCUS_REFRESH_GAP_MS = 10_000;

export function useMainWindow() {
  const context = useDesktopContext();
  const apiRef = useRef(context.webUrl);
  apiRef.current = context.webUrl;
  const signIn = useMemo(() => createSignInState(() => apiRef.current), []);
  const auth = useSyncExternalStore(signIn.subscribe, signIn.getSnapshot);
  const [recorder, patchRecorder] = useRecorderSettings({ sync: true });
  const audioRef = useRef(recorder.includeSystemAudio);
  audioRef.current = recorder.includeSystemAudio;

  const [page, setPage] = useState<ActivePage>(() => readActivePage());
  const [section, setSection] = useState<SettingsSection>("app");
  const [localView, setLocalView] = useState<LocalView>(null);
  const [autoOpenScreenshot, setAutoOpenScreenshot] = useState<string | null>(null);
  const [onboarding, setOnboarding] = useState<OnboardingState>("unknown");
  const [reopened, setReopened] = useState(false);
  const [dark, setDark] = useState(() => readAppTheme() === "dark");
  const pageRef = useRef(page);
  pageRef.current = page;
  const sectionRef = useRef(section);
  sectionRef.current = section;

  useEffect(() => {
    try {
      localStorage.setItem(ACTIVE_PAGE_KEY, page);
    } catch {
      // the page still changes
    }
  }, [page]);

  // A local view (signed out: the libraries on this computer and their settings) stands in
  // front of the page, so a move goes to the local view of the same place, or leaves it where
  // there is none (App settings).
  const navigatePage = useCallback((to: ActivePage) => {
    recordDebugLog("info", "desktop.navigation", "Navigating desktop page", { from: pageRef.current, to });
    setAutoOpenScreenshot(null);
    setPage(to);
    setLocalView((v) => (v === null || v === "debug-logs" || to === "settings" ? null : to));
  }, []);
  const navigateSettings = useCallback((to: SettingsSection) => {
    recordDebugLog("info", "desktop.navigation", "Navigating settings section", { from: sectionRef.current, section: to });
    setPage("settings");
    setSection(to);
    setLocalView((v) => (v === null || v === "debug-logs" || to === "app" ? null : `${to}-settings`));
  }, []);
  const openDebugLogs = useCallback(() => {
    recordDebugLog("info", "desktop.navigation", "Opening debug logs");
    setLocalView("debug-logs");
  }, []);

  const control = useMemo(
    () =>
      createAppControl({
        isSignedIn: () => signIn.isSignedIn(),
        isSignInChecking: () => signIn.getSnapshot().authCheck.status === "checking",
        accessKey: () => signIn.getSnapshot().accessKey,
        apiBaseUrl: () => apiRef.current,
        refreshStoredSignIn: () => signIn.refreshStoredSignIn(),
        setErrorSummary: (t) => signIn.setErrorSummary(t),
        includeSystemAudio: () => audioRef.current,
        navigatePage,
        navigateSettings,
        openDebugLogs,
        resetGuideRecordingStep: () => captureGuide.resetRecordingStep(),
      }),
    [signIn, navigatePage, navigateSettings, openDebugLogs],
  );
  const appControl = useSyncExternalStore(control.subscribe, control.getSnapshot);
  const signedIn = auth.user !== null;
  const checking = auth.authCheck.status === "checking";

  useEffect(() => {
    void control.start();
    return () => control.stop();
  }, [control]);
  useEffect(() => control.readinessChanged(), [control, checking]);

  // The saved sign-in is checked at start and again for each web address the program names.
  useEffect(() => {
    void signIn.restore();
  }, [signIn, context.webUrl]);

  // Start-up permission check and guide reconciliation, once.
  useEffect(() => {
    let live = true;
    unwrapCommand(commands.getCapturePermissions()).then(
      (value) => {
        if (!live) return;
        const permissions = parsePermissions(value);
        reportPermissions(permissions);
        if (permissions.screenRecording) {
          if (captureGuide.consumeFirstRun()) captureGuide.ensurePending();
          setOnboarding("done");
        } else {
          recordDebugLog("info", "onboarding", "Showing permissions onboarding", { permissions });
          captureGuide.setFirstRun();
          setOnboarding("show");
        }
      },
      (error: unknown) => {
        if (!live) return;
        recordDebugLog("error", "onboarding", "Startup permission check failed", { error: String(error) });
        setOnboarding("done");
      },
    );
    void reconcileGuideAtStartup(captureGuide);
    return () => {
      live = false;
    };
  }, []);

  // Signed-out entry of the funnel, each time the sign-in view shows to a user without a saved sign-in.
  const welcomeShown = useRef(false);
  useEffect(() => {
    const welcome = !signedIn && !auth.hasUsableStoredAccessKey && !checking && localView === null && !(page === "settings" && section === "app");
    if (welcome && !welcomeShown.current) withAnalyticsFunnel((f) => f.reportWelcomeOnboarding());
    welcomeShown.current = welcome;
  }, [signedIn, auth.hasUsableStoredAccessKey, checking, localView, page, section]);

  useEffect(() => {
    if (signedIn) setLocalView(null);
  }, [signedIn]);

  // The desktop program always knows the signed-in key (or that there is none).
  const key = auth.accessKey.replace(/\s+/g, "");
  // Debug texts never carry the key this window holds.
  useEffect(() => setScrubbedAccessKey(auth.accessKey || null), [auth.accessKey]);
  // Every window follows the account: at start and whenever the signed-in user changes.
  const userKey = auth.user ? `${auth.user.email}\n${auth.user.name}` : null;
  useEffect(() => void announceAnalyticsIdentityChange(), [userKey]);
  useEffect(() => {
    if (signedIn) withAnalyticsFunnel((f) => f.reportOnboardingStepOnce("signed_in"));
  }, [signedIn]);
  useEffect(() => {
    void commands
      .setScreenshotAuthContext(signedIn ? { accessKey: key || null, apiBaseUrl: context.webUrl } : { accessKey: null, apiBaseUrl: null })
      .catch(() => undefined);
  }, [signedIn, key, context.webUrl]);
  useEffect(() => {
    void commands
      .setRecordingShortcutContext(
        signedIn
          ? { accessKey: key || null, apiBaseUrl: context.webUrl, systemAudio: recorder.includeSystemAudio }
          : { accessKey: null, apiBaseUrl: null, systemAudio: recorder.includeSystemAudio },
      )
      .catch(() => undefined);
  }, [signedIn, key, context.webUrl, recorder.includeSystemAudio]);

  useEffect(() => {
    const online = () => {
      commands.resumeScreenshotUploads().catch((error: unknown) =>
        recordDebugLog("warn", "screenshot.upload.resume", "Could not resume screenshot uploads", { error: String(error) }),
      );
    };
    window.addEventListener("online", online);
    return () => window.removeEventListener("online", online);
  }, []);

  const lastRefresh = useRef<number | null>(null);
  useEffect(() => {
    if (!signedIn) return;
    const refresh = () => {
      const now = Date.now();
      if (lastRefresh.current !== null && now - lastRefresh.current < FOCUS_REFRESH_GAP_MS) return;
      lastRefresh.current = now;
      void signIn.refreshStoredSignIn();
    };
    return onWindowShown(refresh);
  }, [signedIn, signIn]);

  useEffect(
    () =>
      listenUntilCleanup(() =>
        listen<{ screenshotId?: unknown }>("quillo-open-screenshot-request", (e) => {
          const screenshotId = typeof e.payload?.screenshotId === "string" ? e.payload.screenshotId : null;
          recordDebugLog("info", "screenshots.action.open", "Opening screenshot from the capture HUD", { screenshotId });
          void control.showMainWindow();
          navigatePage("screenshots");
          signIn.setErrorSummary(null);
          control.clearFlowError();
          setAutoOpenScreenshot(screenshotId);
        }),
      ),
    [control, navigatePage, signIn],
  );
  useEffect(
    () =>
      listenUntilCleanup(
        () => events.screenshotArtifact.listen(({ payload }) => reportScreenshotArtifact(payload)),
        (error) => recordDebugLog("warn", "analytics", "Screenshot events unavailable", { error: String(error) }),
      ),
    [],
  );

  // Ctrl+Comma: never the web view's own action; settings while signed in.
  const signedInRef = useRef(signedIn);
  signedInRef.current = signedIn;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.code === "Comma") {
        e.preventDefault();
        if (signedInRef.current) {
          setPage("settings");
          setSection("app");
        }
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const signOut = useCallback(async () => {
    try {
      await signIn.resetAuth();
    } catch (error) {
      signIn.setErrorSummary(error instanceof Error ? error.message : String(error));
      return false;
    }
    recordDebugLog("info", "auth.sign-out", "Signing out from desktop app");
    setPage("recordings");
    setSection("app");
    control.resetForSignOut();
    signIn.setErrorSummary(null);
    await Promise.all([
      emitTo("recorder", "desktop-access-key-updated", { accessKey: "" }).catch(() => undefined),
      commands.setRecordingShortcutContext({ accessKey: null, apiBaseUrl: null, systemAudio: false }).catch(() => undefined),
      commands.setScreenshotAuthContext({ accessKey: null, apiBaseUrl: null }).catch(() => undefined),
    ]);
    return true;
  }, [signIn, control]);

  const changeTheme = useCallback((isDark: boolean) => {
    recordDebugLog("info", "desktop.theme", "Changing desktop theme", { isDark });
    applyAppTheme(isDark ? "dark" : "light");
    setDark(isDark);
  }, []);

  const continueOnboarding = useCallback(() => {
    if (!reopened) captureGuide.ensurePending();
    captureGuide.removeFirstRun();
    setReopened(false);
    setOnboarding("done");
  }, [reopened]);

  const reviewPermissions = useCallback(() => {
    setReopened(true);
    setOnboarding("show");
  }, []);

  // What a debug report says of this window, read at the moment of each copy; the main window
  // adds the cloud lists.
  const reportState = useRef({ page, webUrl: context.webUrl, dark, signedIn, accessKey: auth.accessKey });
  reportState.current = { page, webUrl: context.webUrl, dark, signedIn, accessKey: auth.accessKey };
  const debugReportInputs = useCallback((): DebugReportInputs => {
    const s = reportState.current;
    return {
      activePage: s.page,
      activeWebUrl: s.webUrl,
      appTheme: s.dark ? "dark" : "light",
      isSignedIn: s.signedIn,
      recordingsState: { status: "idle", recordings: [] },
      screenshotsState: { status: "idle", screenshots: [] },
      accessKey: s.accessKey,
    };
  }, []);

  return {
    context,
    debugReportInputs,
    signIn,
    auth,
    signedIn,
    checking,
    control,
    appControl,
    recorder,
    patchRecorder,
    page,
    section,
    localView,
    setLocalView,
    autoOpenScreenshot,
    onboarding,
    reopened,
    dark,
    navigatePage,
    navigateSettings,
    openDebugLogs,
    setSection,
    signOut,
    changeTheme,
    continueOnboarding,
    reviewPermissions,
  };
}
