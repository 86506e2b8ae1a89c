import { ScrollText, TriangleAlert } from "lucide-react";
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle, Switch } from "../../../components";
import { SetupChecklist } from "./SetupChecklist";
import { isMac } from "../../../shell/platform";

export function AppLinksAlert({ notice }: { notice: string }) {
  return (
    <div role="alert" className="flex gap-3 rounded-xl border border-warning/40 bg-warning/10 p-4">
      <TriangleAlert aria-hidden="true" className="mt-0.5 size-4 shrink-0 text-warning" />
      <div className="flex flex-col gap-1">
        <p className="text-sm font-semibold">App links are off</p>
        <p className="text-sm text-muted-foreground">{notice}</p>
      </div>
    </div>
  );
}

export function AppSettings({
  notice,
  initial,
  name,
  email,
  dark,
  onDarkChange,
  allowDeepLinkControl,
  onAllowDeepLinkControlChange,
  onReviewPermissions,
  showSetup,
  onOpenDebugLogs,
}: {
  notice: string | null;
  initial: string;
  name: string;
  email: string | null;
  dark: boolean;
  onDarkChange: (dark: boolean) => void;
  allowDeepLinkControl: boolean;
  onAllowDeepLinkControlChange: (allow: boolean) => void;
  onReviewPermissions: (() => void) | null;
  showSetup: boolean;
  onOpenDebugLogs: () => void;
}) {
  return (
    <div className="flex flex-col gap-4">
      {notice ? <AppLinksAlert notice={notice} /> : null}
      <Card className="flex items-center gap-4 p-5">
        <div aria-hidden="true" className="flex size-11 shrink-0 items-center justify-center rounded-lg bg-primary text-lg font-semibold text-primary-foreground">
          {initial}
        </div>
        <div className="min-w-0">
          <p className="truncate font-bold">{name}</p>
          <p className="truncate text-sm text-muted-foreground">{email || "No email on file"}</p>
        </div>
      </Card>
      <Card>
        <CardContent className="flex flex-col gap-4 pt-5">
          <Switch label="Dark theme" checked={dark} onCheckedChange={onDarkChange} />
          <Switch
            label="App links"
            description="Let local quillo:// links start captures and recordings."
            checked={allowDeepLinkControl}
            onCheckedChange={onAllowDeepLinkControlChange}
          />
        </CardContent>
      </Card>
      {showSetup ? <SetupChecklist /> : null}
      {/* X11 has no screen-recording permission to review. */}
      {isMac() ? (
        <Card>
          <CardHeader>
            <CardTitle>Permissions</CardTitle>
            <CardDescription>Screen capture and camera access for Quillo.</CardDescription>
          </CardHeader>
          <CardContent>
            <Button variant="outline" onClick={onReviewPermissions ?? undefined} disabled={!onReviewPermissions}>
              Review permissions
            </Button>
          </CardContent>
        </Card>
      ) : null}
      <Card>
        <CardHeader>
          <CardTitle>Debug logs</CardTitle>
          <CardDescription>Quillo's recent diagnostics, live, to copy into a debug report or clear.</CardDescription>
        </CardHeader>
        <CardContent>
          <Button variant="outline" onClick={onOpenDebugLogs}>
            <ScrollText aria-hidden="true" />
            Open debug logs
          </Button>
        </CardContent>
      </Card>
    </div>
  );
}
