import { Image, Settings, Video } from "lucide-react";
import { Button, SegmentedControl } from "../../components";
import { friendlyErrorText } from "./friendlyErrorText";
import { useMainWindow } from "./useMainWindow";
import { displayName, initialOf, selectView } from "./viewSelection";
import { WindowFrame, LoadingView } from "./frame/WindowFrame";
import { BackPage, PageScaffold } from "./frame/MainLayout";
import { NavigationBar } from "./frame/NavigationBar";
import { FLOW_ERROR_TITLES, FlowErrorOverlay } from "./frame/FlowErrorOverlay";
import { AppSettings } from "./settings/AppSettings";
import { OnboardingView } from "./onboarding/OnboardingView";
import { CaptureGuideCard } from "./guide/CaptureGuideCard";
import { useGuideWatchers } from "./guide/useGuideWatchers";
import { SignInView } from "./views/SignInView";
import { CloudRecordingsLibrary } from "./views/CloudRecordingsLibrary";
import { CloudScreenshotsLibrary } from "./views/CloudScreenshotsLibrary";
import {
  LOCAL_RECORDINGS,
  LOCAL_SCREENSHOTS,
  LocalRecordingsLibrary,
  LocalScreenshotsLibrary,
  LocalSearchBox,
  useLocalLibrary,
} from "./localSearch";
import { RecordingSettingsView } from "./views/RecordingSettingsView";
import { ScreenshotSettingsView } from "./views/ScreenshotSettingsView";
import { DebugReportButton, DebugReportView, useMenuDebugReportCopy } from "./debugReport";
import { VideoUploadControl } from "./views/VideoUploadControl";
import { useCloudLibraries, type LibraryChoice } from "./library/useCloudLibraries";
import { useCallback, useEffect, useRef, useState } from "react";

const LIBRARY_CHOICES = [
  { value: "local" as const, label: "On this computer" },
  { value: "uploaded" as const, label: "Uploaded" },
];
const UNAVAILABLE = "Quillo web is unavailable right now. Check your connection and try again.";
const SECTIONS = [
  { value: "app" as const, label: "App", icon: <Settings aria-hidden="true" /> },
  { value: "recording" as const, label: "Recordings", icon: <Video aria-hidden="true" /> },
  { value: "screenshot" as const, label: "Screenshots", icon: <Image aria-hidden="true" /> },
];

export default function MainApp() {
  const m = useMainWindow();
  const { auth, appControl, control } = m;
  const busy = m.checking || appControl.launchState !== "idle";
  useGuideWatchers(m.page === "recordings" && m.signedIn);

  const view = selectView({
    signedIn: m.signedIn,
    localView: m.localView,
    hasUsableStoredAccessKey: auth.hasUsableStoredAccessKey,
    signInChecking: m.checking,
    signInCheckFailed: auth.authCheck.status === "failed",
    page: m.page,
    section: m.section,
    onboarding: m.onboarding,
  });
  // The Recordings page starts on the uploaded library, the Screenshots page on this computer's.
  const [recordingsChoice, setRecordingsChoice] = useState<LibraryChoice>("uploaded");
  const [screenshotsChoice, setScreenshotsChoice] = useState<LibraryChoice>("local");
  const lib = useCloudLibraries({ auth, webUrl: m.context.webUrl, page: m.page, recordingsChoice, screenshotsChoice });
  // A local list loads only while its library is on screen.
  const localShots = useLocalLibrary(
    LOCAL_SCREENSHOTS,
    view === "local-screenshots" || (view === "main" && m.page === "screenshots" && screenshotsChoice === "local"),
  );
  const localTakes = useLocalLibrary(
    LOCAL_RECORDINGS,
    view === "local-recordings" || (view === "main" && m.page === "recordings" && recordingsChoice === "local"),
  );
  // The capture panel's "open this screenshot": the whole local list, then its lightbox.
  useEffect(() => {
    if (m.autoOpenScreenshot) localShots.list.clearSearch();
  }, [m.autoOpenScreenshot, localShots.list]);
  // "Try again" on a list: the sign-in first when it is what failed, then the list shown.
  const retryList = async () => {
    if (auth.errorSummary !== null || !m.signedIn) {
      if (!(await m.signIn.refreshStoredSignIn())) return;
    }
    if (m.page === "recordings") await lib.recordings.load();
    else if (m.page === "screenshots") await lib.screenshots.load();
  };
  // A debug report tells what the two lists hold at the moment of the copy.
  const listsRef = useRef({ recordings: lib.recordingsState, screenshots: lib.screenshotsState });
  listsRef.current = { recordings: lib.recordingsState, screenshots: lib.screenshotsState };
  const baseInputs = m.debugReportInputs;
  const reportInputs = useCallback(() => {
    const { recordings, screenshots } = listsRef.current;
    return {
      ...baseInputs(),
      recordingsState: { status: recordings.status, error: recordings.error, recordings: recordings.items },
      screenshotsState: { status: screenshots.status, error: screenshots.error, screenshots: screenshots.items },
    };
  }, [baseInputs]);
  const debugCopy = useMenuDebugReportCopy(reportInputs);
  const name = displayName(auth.user);
  const initial = initialOf(auth.user);
  const appSettingsProps = {
    notice: appControl.appLinksNotice,
    dark: m.dark,
    onDarkChange: m.changeTheme,
    allowDeepLinkControl: appControl.allowDeepLinkControl,
    onAllowDeepLinkControlChange: control.onAllowDeepLinkControlChange,
    showSetup: true,
    onOpenDebugLogs: m.openDebugLogs,
  };

  let content;
  switch (view) {
    case "debug-logs":
      content = <DebugReportView inputs={reportInputs} onBack={() => m.navigateSettings("app")} />;
      break;
    case "local-recording-settings":
    case "local-screenshot-settings": {
      const recording = view === "local-recording-settings";
      content = (
        <BackPage title={recording ? "Recording settings" : "Screenshot settings"} onBack={() => m.setLocalView(recording ? "recordings" : "screenshots")}>
          {recording ? <RecordingSettingsView errorSummary={auth.errorSummary} /> : <ScreenshotSettingsView />}
        </BackPage>
      );
      break;
    }
    case "local-recordings":
    case "local-screenshots": {
      const recordings = view === "local-recordings";
      content = (
        <BackPage
          title={recordings ? "Recordings on this computer" : "Screenshots on this computer"}
          onBack={() => m.setLocalView(null)}
          actions={
            recordings ? (
              <LocalSearchBox list={localTakes.list} snap={localTakes.snap} kind="recordings" onOpenSettings={() => m.setLocalView("recording-settings")} />
            ) : (
              <LocalSearchBox list={localShots.list} snap={localShots.snap} kind="screenshots" onOpenSettings={() => m.setLocalView("screenshot-settings")} />
            )
          }
        >
          {recordings ? (
            <LocalRecordingsLibrary list={localTakes.list} snap={localTakes.snap} />
          ) : (
            <LocalScreenshotsLibrary list={localShots.list} snap={localShots.snap} openRequest={m.autoOpenScreenshot} />
          )}
        </BackPage>
      );
      break;
    }
    case "loading":
      content = <LoadingView />;
      break;
    case "cant-reach": {
      const text = appControl.flowError?.message ?? auth.errorSummary;
      content = (
        <div className="flex h-full flex-col items-center justify-center gap-4 px-6 text-center">
          <h1 className="font-heading text-3xl font-bold">Can't reach Quillo</h1>
          <p className="max-w-sm text-sm text-muted-foreground">{text ? friendlyErrorText(text) : UNAVAILABLE}</p>
          <div className="flex flex-wrap justify-center gap-2">
            <Button disabled={busy} onClick={() => void retryList()}>
              Try again
            </Button>
            <DebugReportButton control={debugCopy} />
          </div>
          <div className="flex flex-wrap justify-center gap-2">
            <Button variant="outline" size="sm" onClick={() => m.setLocalView("recordings")}>
              Recordings on this computer
            </Button>
            <Button variant="outline" size="sm" onClick={() => m.setLocalView("screenshots")}>
              Screenshots on this computer
            </Button>
          </div>
        </div>
      );
      break;
    }
    case "signed-out-app-settings":
      content = (
        <PageScaffold title="App settings" narrow>
          {appControl.flowError ? (
            <p role="alert" className="text-sm font-medium text-destructive">
              {friendlyErrorText(appControl.flowError.message)}
            </p>
          ) : null}
          <AppSettings {...appSettingsProps} initial={initialOf(null)} name="Quillo" email="Not signed in" onReviewPermissions={null} />
          <Button
            className="self-start"
            onClick={() => {
              m.navigatePage("recordings");
              m.setSection("app");
              control.clearAppLinksNotice();
            }}
          >
            Sign in
          </Button>
        </PageScaffold>
      );
      break;
    case "onboarding":
      content = <OnboardingView reopened={m.reopened} onContinue={m.continueOnboarding} />;
      break;
    case "main": {
      const titles = { recordings: "Recordings", screenshots: "Screenshots", settings: "Settings" };
      const overlay = appControl.flowError
        ? { title: FLOW_ERROR_TITLES[appControl.flowError.kind], message: appControl.flowError.message, retry: () => void control.retryFlowError() }
        : // The sign-in's error shows wherever no local library is on screen, settings included.
          auth.errorSummary && (m.page === "settings" || (m.page === "recordings" ? recordingsChoice : screenshotsChoice) === "uploaded")
          ? { title: "Can't reach Quillo", message: auth.errorSummary, retry: () => void retryList() }
          : null;
      const choice = m.page === "recordings" ? recordingsChoice : screenshotsChoice;
      const switchChoice = m.page === "recordings" ? setRecordingsChoice : setScreenshotsChoice;
      const librarySwitch =
        m.page === "settings" ? null : (
          <SegmentedControl
            aria-label={m.page === "recordings" ? "Recording library" : "Screenshot library"}
            size="sm"
            value={choice}
            onValueChange={switchChoice}
            options={LIBRARY_CHOICES}
          />
        );
      content = (
        <>
          <PageScaffold
            title={titles[m.page]}
            narrow={m.page === "settings"}
            actions={
              <>
                <VideoUploadControl
                  visible={m.page === "recordings" && recordingsChoice === "uploaded"}
                  disabled={busy}
                  auth={() => lib.authFor("Sign in again to upload videos.")}
                  onUploaded={() => void lib.recordings.load()}
                />
                {m.page === "recordings" && recordingsChoice === "local" ? (
                  <LocalSearchBox list={localTakes.list} snap={localTakes.snap} kind="recordings" onOpenSettings={() => m.navigateSettings("recording")} />
                ) : m.page === "screenshots" && screenshotsChoice === "local" ? (
                  <LocalSearchBox list={localShots.list} snap={localShots.snap} kind="screenshots" onOpenSettings={() => m.navigateSettings("screenshot")} />
                ) : null}
                {librarySwitch}
              </>
            }
          >
            {m.page === "recordings" ? (
              <>
                <CaptureGuideCard busy={busy} onStartRecording={() => void control.openRecorder()} />
                {recordingsChoice === "uploaded" ? (
                  <CloudRecordingsLibrary
                    lib={lib}
                    webUrl={m.context.webUrl}
                    busy={busy}
                    onStartRecording={() => void control.openRecorder()}
                    onRetry={() => void retryList()}
                  />
                ) : (
                  <LocalRecordingsLibrary list={localTakes.list} snap={localTakes.snap} onStartRecording={() => void control.openRecorder()} />
                )}
              </>
            ) : m.page === "screenshots" ? (
              screenshotsChoice === "uploaded" ? (
                <CloudScreenshotsLibrary
                  lib={lib}
                  webUrl={m.context.webUrl}
                  accessKey={auth.accessKey}
                  busy={busy}
                  autoOpenScreenshotId={m.autoOpenScreenshot}
                  onTakeScreenshot={() => void control.openScreenshotPicker()}
                  onRetry={() => void retryList()}
                />
              ) : (
                <LocalScreenshotsLibrary
                  list={localShots.list}
                  snap={localShots.snap}
                  openRequest={m.autoOpenScreenshot}
                  onTakeScreenshot={() => void control.openScreenshotPicker()}
                />
              )
            ) : (
              <>
                <SegmentedControl aria-label="Settings sections" value={m.section} onValueChange={m.navigateSettings} options={SECTIONS} />
                {m.section === "app" ? (
                  <AppSettings {...appSettingsProps} initial={initial} name={name || "Quillo"} email={auth.user?.email || null} onReviewPermissions={m.reviewPermissions} />
                ) : m.section === "recording" ? (
                  <RecordingSettingsView errorSummary={auth.errorSummary} />
                ) : (
                  <ScreenshotSettingsView />
                )}
              </>
            )}
          </PageScaffold>
          {overlay ? <FlowErrorOverlay title={overlay.title} message={overlay.message} busy={busy} onRetry={overlay.retry} /> : null}
          <NavigationBar
            page={m.page}
            launchState={appControl.launchState}
            busy={busy}
            name={name}
            initial={initial}
            onNavigate={m.navigatePage}
            onSettings={() => m.navigateSettings("app")}
            onLogOut={() => void m.signOut().then((done) => done && lib.resetAll())}
            onScreenshot={() => void control.openScreenshotPicker()}
            onRecord={() => void control.openRecorder()}
            debugCopy={debugCopy}
          />
        </>
      );
      break;
    }
    default:
      content = (
        <SignInView
          errorSummary={auth.errorSummary}
          awaitingBrowser={auth.awaitingBrowser}
          checking={m.checking}
          flowStarting={appControl.launchState !== "idle"}
          webSignInRequired={auth.webSignInRequired}
          webUrl={m.context.webUrl}
          onSignIn={() => void m.signIn.signInWithOstravin()}
          onOpenLocalRecordings={() => m.setLocalView("recordings")}
          onOpenLocalScreenshots={() => m.setLocalView("screenshots")}
        />
      );
  }
  // Signed out, a shortcut's failure still needs a place: over whichever view is open (the
  // signed-in views and those two show it themselves). Its retry needs a sign-in, so it only closes.
  const signedOutError =
    appControl.flowError && view !== "main" && view !== "cant-reach" && view !== "signed-out-app-settings" ? appControl.flowError : null;
  return (
    <WindowFrame>
      <div data-view={view} className="relative h-full">
        {content}
        {signedOutError ? (
          <FlowErrorOverlay
            title={FLOW_ERROR_TITLES[signedOutError.kind]}
            message={signedOutError.message}
            busy={false}
            onRetry={control.clearFlowError}
            actionLabel="OK"
          />
        ) : null}
      </div>
    </WindowFrame>
  );
}
