// The Debug logs page with the main window's two other copy controls, inside the real page
// start-up, for the browser suite. The lists are a fixed main-window state.
import "../../src/index.css";
import { useState } from "react";
import { ChevronDown } from "lucide-react";
import { Button, Menu, MenuContent, MenuTrigger } from "../../src/components";
import { startPage } from "../../src/shell/startPage";
import {
  DebugReportButton,
  DebugReportMenuItem,
  DebugReportView,
  useMenuDebugReportCopy,
  type DebugReportInputs,
} from "../../src/apps/MainApp/debugReport";

const params = new URLSearchParams(location.search);

function inputs(): DebugReportInputs {
  return {
    activePage: "debug-logs",
    activeWebUrl: "https://quillo.app",
    appTheme: document.documentElement.classList.contains("dark") ? "dark" : "light",
    isSignedIn: params.get("signedIn") !== "0",
    recordingsState: { status: "ready", recordings: [{ recordingId: "rec_aaaaaaaaaaaaaaaa", state: "ready", updatedAt: "2026-12-17T09:00:00.000Z", manifestSummary: null }] },
    screenshotsState: { status: "ready", screenshots: [{ screenshotId: "s1" }, { screenshotId: "s2" }] },
    accessKey: params.get("key") ?? "qk_live_pagekey_0123456789",
  };
}

function Page() {
  const control = useMenuDebugReportCopy(inputs);
  const [open, setOpen] = useState(false);
  return (
    <div className="flex h-screen flex-col bg-background text-foreground">
      <div className="flex items-center gap-2 border-b border-border px-6 py-2">
        <Menu open={open} onOpenChange={setOpen}>
          <MenuTrigger asChild>
            <Button variant="outline" size="sm" data-testid="account-menu">
              Account
              <ChevronDown aria-hidden="true" />
            </Button>
          </MenuTrigger>
          <MenuContent align="start">
            <DebugReportMenuItem control={control} />
          </MenuContent>
        </Menu>
        <div data-testid="offline-copy">
          <DebugReportButton control={control} />
        </div>
      </div>
      <div className="min-h-0 flex-1">
        <DebugReportView inputs={inputs} />
      </div>
    </div>
  );
}

void startPage({ Router: Page });
