// The pages' product analytics: one client per page, started only when the build carries a project
// key and an ingestion origin, kept in step with the signed-in user across windows, and filtered so
// that nothing but the listed properties ever leaves the page. Analytics never reach the user:
// every failure is logged as a warning and swallowed.
import { parseJsonRecord } from "./jsonRecord";
import { commands, events } from "../shell/generated/commands";
import type { AnalyticsState, AnalyticsStateApplied, AnalyticsStateOp } from "../shell/generated/commands";
import { unwrapCommandResult } from "../shell/errors";
import { emit, listen } from "../shell/events";
import { APP_VERSION } from "../shell/crashReporting";
import { AUTH_SCOPE_URL_KEY, AUTH_USER_KEY, readCredentialReference } from "./credentials";
import { recordDebugLog } from "./debugLog";
import { readIntentRecord, refreshIntentRecord, subscribeIntentRecord, writeIntentRecord, type Intent, type IntentRecord } from "./intentRecord";

export { readIntentRecord, subscribeIntentRecord, type Intent, type IntentRecord };

export const ANALYTICS_IDENTITY_CHANGED = "quillo-analytics-identity-changed";
export { AUTH_SCOPE_URL_KEY };

export type Properties = Record<string, unknown>;

// ---- Settings -------------------------------------------------------------------------------

export interface AnalyticsBuildSettings {
  projectKey: string;
  ingestionOrigin: string;
  interfaceOrigin: string;
}

export function analyticsBuildSettings(): AnalyticsBuildSettings {
  const env = import.meta.env as Record<string, string | undefined>;
  return {
    projectKey: (env.VITE_QUILLO_ANALYTICS_KEY ?? "").trim(),
    ingestionOrigin: (env.VITE_QUILLO_ANALYTICS_ORIGIN ?? "").trim(),
    interfaceOrigin: (env.VITE_QUILLO_ANALYTICS_UI_ORIGIN ?? "").trim(),
  };
}

export const PROPERTY_DENYLIST: readonly string[] = [
  "$current_url", "$pathname", "$host", "$referrer", "$referring_domain", "$initial_current_url", "$initial_referrer",
  "$initial_referring_domain", "$initial_pathname", "$initial_host", "utm_source", "utm_medium", "utm_campaign",
  "utm_content", "utm_term", "gad_source", "mc_cid", "gclid", "gclsrc", "dclid", "gbraid", "wbraid", "fbclid",
  "msclkid", "twclid", "li_fat_id", "igshid", "ttclid", "rdt_cid", "epik", "qclid", "sccid", "irclid", "_kx",
];

export const STANDARD_PROPERTIES: readonly string[] = [
  "distinct_id", "token", "$anon_distinct_id", "$browser", "$browser_version", "$device_id", "$device_type",
  "$insert_id", "$is_identified", "$lib", "$lib_custom_api_host", "$lib_version", "$os", "$os_version",
  "$process_person_profile", "$screen_height", "$screen_width", "$sent_at", "$session_id", "$set", "$set_once",
  "$time", "$timezone", "$user_id", "$viewport_height", "$viewport_width", "$window_id",
];

export const COMMON_PROPERTY_NAMES: readonly string[] = ["app", "intent", "surface", "version"];
export const PERSON_PROPERTY_NAMES: readonly string[] = ["app_version", "created_at"];

export const EVENT_PROPERTIES: Readonly<Record<string, readonly string[]>> = {
  app_opened: [],
  recording_started: ["mode"],
  recording_completed: ["mode", "duration_seconds"],
  recording_failed: ["mode"],
  screenshot_copied: ["capture_kind", "size_bytes"],
  export_completed: ["format", "destination", "duration_seconds", "size_bytes"],
  export_failed: ["format", "destination", "stage"],
  share_created: ["media_type", "operation", "source"],
  share_failed: ["media_type", "operation", "source"],
  first_value_completed: ["seconds_from_first_launch", "seconds_from_signup", "value_type"],
  onboarding_intent_selected: ["intent", "team_mode"],
  onboarding_started: ["entry"],
  onboarding_step_completed: ["seconds_elapsed", "step"],
  permission_result: ["permission", "status"],
  production_activated: ["activation_type", "days_from_first_launch", "days_from_signup"],
  setup_item_completed: ["item"],
};

// The event as the client hands it over just before sending.
export interface OutgoingEvent {
  event: string;
  properties?: Properties;
  $set?: Properties;
  $set_once?: Properties;
  [other: string]: unknown;
}

function keepOnly(record: unknown, allowed: ReadonlySet<string>): Properties {
  const out: Properties = {};
  if (record === null || typeof record !== "object") return out;
  for (const [key, value] of Object.entries(record as Properties)) if (allowed.has(key)) out[key] = value;
  return out;
}

const PERSON_ALLOWED = new Set(PERSON_PROPERTY_NAMES);

// Keeps only allowed property names; nothing else of the event changes and no event is dropped.
export function filterOutgoingEvent<T extends OutgoingEvent | null | undefined>(event: T): T {
  if (event === null || event === undefined) return event;
  const own = Object.hasOwn(EVENT_PROPERTIES, event.event) ? EVENT_PROPERTIES[event.event]! : [];
  const allowed = new Set([...STANDARD_PROPERTIES, ...COMMON_PROPERTY_NAMES, ...own]);
  const out: OutgoingEvent = { ...event };
  if (event.properties !== undefined) {
    const props = keepOnly(event.properties, allowed);
    for (const person of ["$set", "$set_once"]) {
      if (Object.hasOwn(props, person)) props[person] = keepOnly(props[person], PERSON_ALLOWED);
    }
    out.properties = props;
  }
  if (event.$set !== undefined) out.$set = keepOnly(event.$set, PERSON_ALLOWED);
  if (event.$set_once !== undefined) out.$set_once = keepOnly(event.$set_once, PERSON_ALLOWED);
  return out as T;
}

// ---- The client behind its seam --------------------------------------------------------------

export interface AnalyticsClient {
  register(properties: Properties): void;
  unregister(name: string): void;
  identify(subject: string, person: Properties): void;
  reset(): void;
  // The identified id in the client's persisted state ("$user_id"), which all windows share.
  identifiedId(): string | null;
  reload(): void;
  save(): void;
  capture(event: string, properties: Properties): void;
}

export type AnalyticsClientFactory = (settings: AnalyticsBuildSettings) => Promise<AnalyticsClient>;

const defaultFactory: AnalyticsClientFactory = async (settings) => {
  const { createVendorClient } = await import("./analyticsVendorClient");
  return createVendorClient(settings, filterOutgoingEvent);
};

let client: AnalyticsClient | null = null;
let clientLoading: Promise<void> | null = null;

export function analyticsClientRunning(): boolean {
  return client !== null;
}

function warn(message: string, error?: unknown): void {
  recordDebugLog("warn", "analytics", message, error === undefined ? undefined : { error: error instanceof Error ? error.message : String(error) });
}

export interface InitOptions {
  settings?: AnalyticsBuildSettings;
  createClient?: AnalyticsClientFactory;
}

// Once per page; without a project key or an ingestion origin the client is never loaded.
export function initProductAnalytics(options: InitOptions = {}): Promise<void> {
  if (clientLoading) return clientLoading;
  const settings = options.settings ?? analyticsBuildSettings();
  if (settings.projectKey === "" || settings.ingestionOrigin === "") {
    clientLoading = Promise.resolve();
    return clientLoading;
  }
  const factory = options.createClient ?? defaultFactory;
  clientLoading = factory(settings).then(
    (made) => {
      client = made;
      registerCommonProperties();
    },
    (error: unknown) => warn("Analytics client could not start", error),
  );
  return clientLoading;
}

// ---- Identity --------------------------------------------------------------------------------

export interface AnalyticsUser {
  id: string;
  vantrelSubject: string | null;
  createdAt: string | null;
}

let knownWebUrl: string | null = null;

const storedCredentialReference = readCredentialReference;

// The signed-in user as the sign-in view stored it, only while its scope (web address, a line
// feed, the key without white space) matches the current key and web origin.
export function storedSignedInUser(webUrl: string | null = knownWebUrl): AnalyticsUser | null {
  try {
    const entry = parseJsonRecord(localStorage.getItem(AUTH_USER_KEY));
    // The user sits under "user" beside its scope; older entries held its fields beside it.
    const nested = entry?.user;
    const record = nested !== null && typeof nested === "object" && !Array.isArray(nested) ? (nested as Record<string, unknown>) : entry;
    if (entry === null || record === null || typeof record.id !== "string") return null;
    const reference = storedCredentialReference();
    if (reference === "" || webUrl === null) return null;
    if (entry.scope !== `${webUrl}\n${reference.replace(/\s+/g, "")}`) return null;
    return {
      id: record.id,
      vantrelSubject: typeof record.vantrelSubject === "string" ? record.vantrelSubject : null,
      createdAt: typeof record.createdAt === "string" ? record.createdAt : null,
    };
  } catch {
    return null;
  }
}

let userSource: () => AnalyticsUser | null = () => storedSignedInUser();

// The main window may hand in its own view of the signed-in user.
export function setAnalyticsUserSource(source: (() => AnalyticsUser | null) | null): void {
  userSource = source ?? (() => storedSignedInUser());
}

export function currentAnalyticsUser(): AnalyticsUser | null {
  try {
    return userSource();
  } catch {
    return null;
  }
}

let cachedSubject: string | null = null;
let cachedIntent: Intent | null = null;

function registerCommonProperties(intent: Intent | null = readIntentRecord().intent): void {
  if (!client) return;
  if (intent === null) client.unregister("intent");
  const common: Properties = { app: "quillo", surface: "desktop", version: APP_VERSION };
  if (intent !== null) common.intent = intent;
  client.register(common);
  client.save();
}

export function syncAnalyticsIdentity(): void {
  const user = currentAnalyticsUser();
  const subject = user?.vantrelSubject ?? null;
  const intent = refreshIntentRecord().intent;
  let stored: string | null;
  if (client) {
    client.reload();
    stored = client.identifiedId();
  } else {
    stored = cachedSubject;
  }
  if (stored === cachedSubject && cachedSubject === subject && intent === cachedIntent) return;
  if (client && stored !== null && stored !== subject) {
    client.reset();
    client.save();
  }
  if (subject === null) {
    cachedSubject = null;
    cachedIntent = intent;
    registerCommonProperties(intent);
    return;
  }
  registerCommonProperties(intent);
  if (client) {
    const person: Properties = { app_version: APP_VERSION };
    if (user?.createdAt) person.created_at = user.createdAt;
    client.identify(subject, person);
    client.save();
  }
  cachedSubject = subject;
  cachedIntent = intent;
}

export async function announceAnalyticsIdentityChange(): Promise<void> {
  try {
    if (clientLoading) await clientLoading;
    syncAnalyticsIdentity();
    await emit(ANALYTICS_IDENTITY_CHANGED);
  } catch (error) {
    warn("Analytics identity announcement failed", error);
  }
}

let identityStarted = false;

export async function startAnalyticsIdentity(): Promise<void> {
  if (!identityStarted) {
    identityStarted = true;
    try {
      const stop = await listen(ANALYTICS_IDENTITY_CHANGED, () => {
        try {
          syncAnalyticsIdentity();
        } catch (error) {
          warn("Analytics identity sync failed", error);
        }
      });
      const onHide = (e: PageTransitionEvent) => {
        if (e.persisted) return;
        window.removeEventListener("pagehide", onHide);
        stop();
      };
      window.addEventListener("pagehide", onHide);
    } catch (error) {
      console.warn("[analytics] identity events unavailable", error);
    }
  }
  const context = (await commands.getDesktopContext()) as { webUrl?: unknown } | null;
  if (context === null || typeof context !== "object" || typeof context.webUrl !== "string") {
    throw new Error("The desktop context could not be read.");
  }
  knownWebUrl = context.webUrl;
  try {
    const scopeUrl = localStorage.getItem(AUTH_SCOPE_URL_KEY);
    if (scopeUrl !== null && scopeUrl !== context.webUrl) localStorage.removeItem(AUTH_SCOPE_URL_KEY);
  } catch {
    // Storage unavailable: nothing stored to drop.
  }
  if (clientLoading) await clientLoading;
  syncAnalyticsIdentity();
}

// ---- Events ----------------------------------------------------------------------------------

export async function captureProductEvent(event: string, properties: Properties = {}): Promise<void> {
  if (clientLoading) await clientLoading;
  syncAnalyticsIdentity();
  if (!client) return;
  client.capture(event, properties);
  client.save();
}

// Fire and forget, for callers that do not wait.
export function trackProductEvent(event: string, properties: Properties = {}): void {
  captureProductEvent(event, properties).catch((error: unknown) => warn(`${event} failed`, error));
}

export interface OutcomeCapture {
  (event: string, properties?: Properties): Promise<boolean>;
  isCurrent(): boolean;
}

// Binds an outcome to the user of this moment: work that ends after a change of account sends nothing.
export function createOutcomeCapture(): OutcomeCapture {
  const user = currentAnalyticsUser();
  const subject = user?.vantrelSubject ?? null;
  const id = user?.id ?? null;
  const reference = storedCredentialReference();
  const isCurrent = () => {
    const now = currentAnalyticsUser();
    return (now?.vantrelSubject ?? null) === subject && (now?.id ?? null) === id && storedCredentialReference() === reference;
  };
  const send = async (event: string, properties: Properties = {}) => {
    if (!isCurrent()) return false;
    await captureProductEvent(event, properties);
    return true;
  };
  return Object.assign(send, { isCurrent });
}

// ---- Analytics state ---------------------------------------------------------------------------

export interface AnalyticsStateRecord {
  actionDays?: Record<string, number>;
  firstLaunchAt?: string | null;
  firstValueAt?: string | null;
  firstValueType?: string | null;
  onboardingEntriesDone?: string[];
  onboardingStartedAt?: string | null;
  permissionStatuses?: Record<string, string>;
  productionActivatedAt?: string | null;
  seenArtifactIds?: string[];
  setupItemsDone?: string[];
  stepsDone?: string[];
}

export interface AppliedAnswer {
  changed: boolean;
  state: AnalyticsStateRecord;
}

export async function readAnalyticsState(): Promise<AnalyticsStateRecord> {
  const state: AnalyticsState = await unwrapCommandResult(commands.analyticsStateRead());
  return (state !== null && typeof state === "object" ? state : {}) as AnalyticsStateRecord;
}

export async function applyAnalyticsStateOp(op: AnalyticsStateOp): Promise<AppliedAnswer> {
  const answer: AnalyticsStateApplied = await unwrapCommandResult(commands.analyticsStateApply(op));
  const a = (answer !== null && typeof answer === "object" ? answer : {}) as { changed?: unknown; state?: unknown };
  return { changed: a.changed === true, state: (a.state !== null && typeof a.state === "object" ? a.state : {}) as AnalyticsStateRecord };
}

export function secondsBetween(from: string | null | undefined, to: string | null | undefined): number {
  const a = typeof from === "string" ? Date.parse(from) : NaN;
  const b = typeof to === "string" ? Date.parse(to) : NaN;
  if (Number.isNaN(a) || Number.isNaN(b)) return 0;
  return Math.max(0, Math.round((b - a) / 1000));
}

export async function secondsSinceOnboardingStarted(): Promise<number> {
  const state = await readAnalyticsState();
  const started = state.onboardingStartedAt ?? null;
  return started === null ? 0 : secondsBetween(started, new Date().toISOString());
}

// ---- Intent record ---------------------------------------------------------------------------

export function selectIntent(intent: Intent): Promise<void> {
  writeIntentRecord({ answered: true, intent });
  return announceAnalyticsIdentityChange();
}

export function skipIntent(): Promise<void> {
  writeIntentRecord({ answered: true, intent: null });
  return announceAnalyticsIdentityChange();
}

export function dismissSetup(): void {
  writeIntentRecord({ setupDismissed: true });
}

// The common properties again (so the next event carries a new intent).
export function reregisterCommonProperties(): void {
  registerCommonProperties(refreshIntentRecord().intent);
}

// ---- Shares and outcome observers --------------------------------------------------------------

export interface ShareProperties {
  media_type: "recording" | "screenshot";
  operation: "upload" | "make_public";
  source: "capture" | "video_upload" | "library" | "editor";
}

export async function reportShareCreated(id: string, properties: ShareProperties, capture: OutcomeCapture): Promise<void> {
  try {
    if (!capture.isCurrent()) return;
    const applied = await applyAnalyticsStateOp({ op: "rememberArtifact", id: `share:${properties.operation}:${properties.media_type}:${id}` });
    if (applied.changed) await capture("share_created", { ...properties });
  } catch (error) {
    warn("Product outcome observation failed", error);
  }
}

export const OUTCOME_RECORD_LIMIT = 200;
export const RECHECK_DELAY_MS = 1_000;

interface ScreenshotRecord {
  capture: OutcomeCapture;
  state: string;
}

const screenshotRecords = new Map<string, ScreenshotRecord>();

function pruneScreenshots(): void {
  let prunable = [...screenshotRecords].filter(([, r]) => r.state !== "uploading");
  while (prunable.length > OUTCOME_RECORD_LIMIT) {
    screenshotRecords.delete(prunable[0]![0]);
    prunable = prunable.slice(1);
  }
}

type Artifact = { artifactId?: unknown; uploadState?: { state?: unknown } | null };

// One "screenshot-artifact" event: an upload that finished is a share (and an activation).
export function observeScreenshotUpload(artifact: unknown, onUploaded: (capture: OutcomeCapture) => unknown): void {
  try {
    const a = (artifact ?? {}) as Artifact;
    const id = typeof a.artifactId === "string" ? a.artifactId : null;
    const state = typeof a.uploadState?.state === "string" ? a.uploadState.state : "idle";
    if (id === null || state === "idle") return;
    const last = screenshotRecords.get(id);
    if (last?.state === state) return;
    const capture = last?.state === "uploading" ? last.capture : createOutcomeCapture();
    screenshotRecords.delete(id);
    screenshotRecords.set(id, { capture, state });
    pruneScreenshots();
    const properties: ShareProperties = { media_type: "screenshot", operation: "upload", source: "capture" };
    if (state === "uploaded") {
      void reportShareCreated(id, properties, capture).then(() => onUploaded(capture));
    } else if (state === "failed") {
      capture("share_failed", { ...properties }).catch((error: unknown) => warn("Product outcome observation failed", error));
    }
  } catch (error) {
    warn("Product outcome observation failed", error);
  }
}

interface RecordingRecord {
  capture: OutcomeCapture;
  sawRecording: boolean;
  sawUploading: boolean;
  started: boolean;
  settled: boolean;
  checking: boolean;
  needsCheck: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

const recordingRecords = new Map<string, RecordingRecord>();

function pruneRecordings(): void {
  let settled = [...recordingRecords].filter(([, r]) => r.settled);
  while (settled.length > OUTCOME_RECORD_LIMIT) {
    recordingRecords.delete(settled[0]![0]);
    settled = settled.slice(1);
  }
}

type Snapshot = {
  recordingId?: unknown;
  clientRequestId?: unknown;
  zoomMode?: unknown;
  captureStartedAtUnixMs?: unknown;
  captureElapsedMs?: unknown;
  status?: unknown;
  finishedAtUnixMs?: unknown;
  exitCode?: unknown;
};

async function checkRecording(id: string, record: RecordingRecord): Promise<void> {
  if (record.checking) {
    record.needsCheck = true;
    return;
  }
  if (record.timer !== null) clearTimeout(record.timer);
  record.timer = null;
  record.checking = true;
  record.needsCheck = false;
  try {
    const snapshot = (await unwrapCommandResult(commands.getRecordingStatus(id))) as Snapshot | null;
    if (record.settled || snapshot === null || typeof snapshot !== "object" || (snapshot.recordingId !== id && snapshot.clientRequestId !== id)) {
      record.settled = true;
    } else {
      const zoom = snapshot.zoomMode === true;
      const mode = zoom ? "zoom" : "standard";
      const elapsed = typeof snapshot.captureElapsedMs === "number" ? snapshot.captureElapsedMs : 0;
      if (snapshot.captureStartedAtUnixMs !== null && snapshot.captureStartedAtUnixMs !== undefined) record.sawRecording = true;
      if (elapsed > 0) record.sawRecording = true;
      if (snapshot.status === "uploading" || snapshot.status === "processing") record.sawUploading = true;
      if (record.sawRecording && !record.started) {
        record.started = true;
        await record.capture("recording_started", { mode });
      }
      const finished = snapshot.finishedAtUnixMs !== null && snapshot.finishedAtUnixMs !== undefined && snapshot.status !== "uploadpending";
      if (finished) {
        record.settled = true;
        const share = { media_type: "recording", operation: "upload", source: "capture" };
        if (snapshot.status === "failed") {
          await record.capture("recording_failed", { mode });
          if (!zoom && record.sawUploading) await record.capture("share_failed", share);
        } else if (snapshot.status !== "canceled") {
          const done = snapshot.status === "stopped" || snapshot.status === "processing" || snapshot.status === "finalized";
          if (snapshot.exitCode === 0 && record.sawRecording && done) {
            await record.capture("recording_completed", { mode, duration_seconds: Math.max(0, elapsed / 1000) });
            if (!zoom && (snapshot.status === "processing" || snapshot.status === "finalized")) await record.capture("share_created", share);
          }
        }
      }
    }
  } catch (error) {
    warn("Product outcome observation failed", error);
    record.settled = true;
  }
  record.checking = false;
  pruneRecordings();
  if (!record.settled) {
    record.timer = setTimeout(() => void checkRecording(id, record), record.needsCheck ? 0 : RECHECK_DELAY_MS);
  }
}

export function observeRecordingStatus(payload: unknown): void {
  const p = (payload ?? {}) as { kind?: unknown; recording_id?: unknown };
  if (p.kind === "pageUrl" || typeof p.recording_id !== "string") return;
  const id = p.recording_id;
  let record = recordingRecords.get(id);
  if (!record) {
    record = { capture: createOutcomeCapture(), sawRecording: false, sawUploading: false, started: false, settled: false, checking: false, needsCheck: false, timer: null };
    recordingRecords.set(id, record);
  }
  if (record.settled) return;
  if (p.kind === "canceled") {
    record.settled = true;
    if (record.timer !== null) clearTimeout(record.timer);
    record.timer = null;
    pruneRecordings();
    return;
  }
  if (p.kind === "recording") record.sawRecording = true;
  if (p.kind === "uploading" || p.kind === "processing") record.sawUploading = true;
  void checkRecording(id, record);
}

let outcomeObserverStarted = false;

// Main window only, once per page.
export async function startProductOutcomeObserver(): Promise<void> {
  if (outcomeObserverStarted) return;
  outcomeObserverStarted = true;
  trackProductEvent("app_opened");
  try {
    await events.recordingStatus.listen(({ payload }) => observeRecordingStatus(payload));
  } catch (error) {
    warn("Product outcome observation failed", error);
  }
}

// ---- The funnel chunk ------------------------------------------------------------------------

export type AnalyticsFunnel = typeof import("./analyticsFunnel");

// The funnel operations live in their own chunk, loaded by the windows that report them.
export function loadAnalyticsFunnel(): Promise<AnalyticsFunnel> {
  return import("./analyticsFunnel");
}

// Fire and forget: each report logs its own failure; only a chunk that will not load is left.
export function withAnalyticsFunnel(use: (funnel: AnalyticsFunnel) => unknown): void {
  loadAnalyticsFunnel().then(use).catch((error: unknown) => warn("Analytics funnel could not load", error));
}

// ---- Start-up (every page) -------------------------------------------------------------------

export function startPageAnalytics(isMainWindow: boolean): void {
  void initProductAnalytics();
  startAnalyticsIdentity().then(
    () => {
      if (isMainWindow) void startProductOutcomeObserver();
    },
    (error: unknown) => console.warn("[analytics] startup failed", error),
  );
}

export function resetAnalyticsForTests(): void {
  client = null;
  clientLoading = null;
  cachedSubject = null;
  cachedIntent = null;
  knownWebUrl = null;
  identityStarted = false;
  outcomeObserverStarted = false;
  userSource = () => storedSignedInUser();
  for (const r of recordingRecords.values()) if (r.timer !== null) clearTimeout(r.timer);
  recordingRecords.clear();
  screenshotRecords.clear();
}
