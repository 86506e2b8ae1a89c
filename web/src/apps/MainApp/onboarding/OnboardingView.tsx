import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { Bug, GraduationCap, Image, Presentation, TriangleAlert } from "lucide-react";
import { RadioGroup } from "radix-ui";
import { Button, Card, cn, focusRing } from "../../../components";
import { readIntentRecord, selectIntent, skipIntent, subscribeIntentRecord, withAnalyticsFunnel, type Intent } from "../../../lib/analytics";
import { createPermissionsModel, type MediaStatus, type PermissionName } from "./permissionsModel";
import { isMac } from "../../../shell/platform";

const OPTIONS: Array<{ value: Intent; label: string; icon: typeof Bug }> = [
  { value: "bug_reports", label: "Bug reports", icon: Bug },
  { value: "product_demos", label: "Product demos", icon: Presentation },
  { value: "tutorials", label: "Tutorials", icon: GraduationCap },
  { value: "screenshots", label: "Screenshots", icon: Image },
];

const SCREEN_AVAILABLE = "Available";
const SCREEN_UNREADABLE = "Display not readable";

const CAMERA_STATUS: Record<MediaStatus, string> = {
  granted: "Granted",
  denied: "Denied",
  notDetermined: "Not asked yet",
  restricted: "Restricted",
};

function IntentQuestion() {
  const [picked, setPicked] = useState<Intent | null>(null);
  return (
    <div className="mx-auto flex w-full max-w-md flex-col gap-5">
      <h1 className="font-heading text-3xl font-bold">What do you make most?</h1>
      <RadioGroup.Root aria-label="What do you make most?" value={picked ?? ""} onValueChange={(v) => setPicked(v as Intent)} className="grid grid-cols-2 gap-2">
        {OPTIONS.map((o) => (
          <RadioGroup.Item
            key={o.value}
            value={o.value}
            className={cn(
              "flex items-center gap-3 rounded-xl border border-border bg-card p-4 text-left text-sm font-medium transition-colors",
              "hover:bg-accent data-[state=checked]:border-primary data-[state=checked]:bg-primary/10",
              focusRing,
            )}
          >
            <o.icon aria-hidden="true" className="size-5 text-primary" />
            {o.label}
          </RadioGroup.Item>
        ))}
      </RadioGroup.Root>
      <div className="flex items-center justify-between">
        <Button
          variant="ghost"
          className="px-0 text-muted-foreground hover:bg-transparent hover:underline"
          onClick={() => {
            void skipIntent();
          }}
        >
          Skip
        </Button>
        <Button
          disabled={picked === null}
          onClick={() => {
            if (picked === null) return;
            void selectIntent(picked).then(() => withAnalyticsFunnel((f) => f.reportIntentSelected(picked)));
          }}
        >
          Continue
        </Button>
      </div>
    </div>
  );
}

function PermissionCard({
  title,
  requirement,
  badge,
  status,
  grantable,
  settingsOffered,
  busy,
  onGrant,
  onOpenSettings,
}: {
  title: string;
  requirement: string;
  badge: boolean;
  status: string;
  grantable: boolean;
  settingsOffered: boolean;
  busy: boolean;
  onGrant: () => void;
  onOpenSettings: () => void;
}) {
  const granted = status === "Granted" || status === SCREEN_AVAILABLE;
  return (
    <Card className="flex flex-col gap-3 p-4" aria-label={title} role="group">
      <div className="flex items-start justify-between gap-3">
        <div className="flex flex-col gap-0.5">
          <p className="font-semibold">{title}</p>
          {badge ? (
            <span className="w-fit rounded-full bg-primary/12 px-2 py-0.5 text-xs font-medium text-primary">{requirement}</span>
          ) : (
            <span className="text-xs text-muted-foreground">{requirement}</span>
          )}
        </div>
        <span className={cn("text-sm font-medium", granted ? "text-success" : "text-muted-foreground")}>{status}</span>
      </div>
      {!granted && (grantable || settingsOffered) ? (
        <div className="flex flex-wrap gap-2">
          {grantable ? (
            <Button size="sm" busy={busy} onClick={onGrant}>
              Grant access
            </Button>
          ) : null}
          {settingsOffered ? (
            <Button size="sm" variant="outline" onClick={onOpenSettings}>
              Open Settings
            </Button>
          ) : null}
        </div>
      ) : null}
    </Card>
  );
}

function PermissionsScreen({ onContinue }: { onContinue: () => void }) {
  const model = useMemo(createPermissionsModel, []);
  const snap = useSyncExternalStore(model.subscribe, model.getSnapshot);
  const intent = useSyncExternalStore(subscribeIntentRecord, readIntentRecord).intent;
  useEffect(() => {
    model.open();
    return () => model.close();
  }, [model]);
  const p = snap.permissions;
  const screenGranted = p?.screenRecording === true;
  const camera = p?.camera ?? null;
  const cameraRequirement =
    intent === "product_demos" || intent === "tutorials" ? "Recommended" : intent === "screenshots" ? "Optional for screenshots" : "Optional";
  const request = (name: PermissionName) => void model.request(name);
  // X11 has no screen-recording permission to grant: the display can be read or it cannot.
  const mac = isMac();
  return (
    <div className="mx-auto flex w-full max-w-md flex-col gap-4">
      <h1 className="font-heading text-3xl font-bold">Welcome to Quillo</h1>
      {snap.error !== null ? (
        <div role="alert" className="flex gap-3 rounded-xl border border-destructive/40 bg-destructive/10 p-3">
          <TriangleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-destructive" />
          <div className="flex flex-col gap-0.5">
            <p className="text-sm font-semibold">Permissions couldn’t be checked</p>
            <p className="text-sm text-muted-foreground">{snap.error}</p>
          </div>
        </div>
      ) : null}
      <PermissionCard
        title={mac ? "Screen Recording" : "Screen capture"}
        requirement="Required"
        badge={false}
        status={p === null ? "Checking…" : mac ? (screenGranted ? "Granted" : "Not granted") : screenGranted ? SCREEN_AVAILABLE : SCREEN_UNREADABLE}
        grantable={mac && p !== null}
        settingsOffered={mac && p !== null}
        busy={snap.busy === "screenRecording"}
        onGrant={() => request("screenRecording")}
        onOpenSettings={() => void model.openSettings("screenRecording")}
      />
      <PermissionCard
        title="Camera"
        requirement={cameraRequirement}
        badge={cameraRequirement === "Recommended"}
        status={camera === null ? "Checking…" : CAMERA_STATUS[camera]}
        grantable={camera === "notDetermined"}
        settingsOffered={camera === "denied" || camera === "restricted"}
        busy={snap.busy === "camera"}
        onGrant={() => request("camera")}
        onOpenSettings={() => void model.openSettings("camera")}
      />
      <Button
        size="lg"
        variant={screenGranted ? "primary" : "outline"}
        disabled={!screenGranted}
        onClick={() => {
          withAnalyticsFunnel((f) => f.reportOnboardingStep("permissions_ready"));
          onContinue();
        }}
      >
        Continue to Quillo
      </Button>
    </div>
  );
}

export function OnboardingView({ reopened, onContinue }: { reopened: boolean; onContinue: () => void }) {
  const intent = useSyncExternalStore(subscribeIntentRecord, readIntentRecord);
  useEffect(() => {
    if (reopened) withAnalyticsFunnel((f) => f.reportOnboardingStarted("reopened"));
  }, [reopened]);
  const question = !reopened && !intent.answered;
  return <div className="h-full overflow-y-auto px-6 py-10">{question ? <IntentQuestion /> : <PermissionsScreen onContinue={onContinue} />}</div>;
}
