// Every component of the UI kit in its states, on one page, for the browser suite's screenshots.
// "?window=recorder" shows the floating-window variant over a transparent page.
import "../../src/index.css";
import { useState } from "react";
import { createRoot } from "react-dom/client";
import {
  Bell,
  Camera,
  Copy,
  FolderOpen,
  Inbox,
  Mic,
  MonitorUp,
  Pause,
  Pencil,
  Settings,
  Square,
  Trash2,
  Upload,
} from "lucide-react";
import {
  Button,
  Card,
  CardContent,
  CardDescription,
  CardFooter,
  CardHeader,
  CardTitle,
  Dialog,
  DialogClose,
  DialogContent,
  DialogTrigger,
  EmptyState,
  ErrorState,
  IconButton,
  Menu,
  MenuCheckboxItem,
  MenuContent,
  MenuItem,
  MenuLabel,
  MenuSeparator,
  MenuTrigger,
  Popover,
  PopoverContent,
  PopoverTrigger,
  ProgressBar,
  SegmentedControl,
  Spinner,
  Switch,
  Toaster,
  TooltipProvider,
  toast,
} from "../../src/components";
import { applyAppTheme, readAppTheme } from "../../src/shell/theme";

function Section({ title, children }: { title: string; children: React.ReactNode }) {
  return (
    <section className="flex flex-col gap-3" data-section={title}>
      <h2 className="text-xs font-semibold tracking-wider text-muted-foreground uppercase">{title}</h2>
      {children}
    </section>
  );
}

function Gallery() {
  const [mode, setMode] = useState<"screen" | "window" | "area">("screen");
  const [mic, setMic] = useState(true);
  const [hd, setHd] = useState(false);
  return (
    <div className="no-scrollbar h-screen overflow-y-auto">
      <div className="mx-auto flex max-w-5xl flex-col gap-8 p-8">
        <header className="flex items-end justify-between">
          <div>
            <h1 className="font-heading text-3xl font-bold">Quillo interface kit</h1>
            <p className="mt-1 text-sm text-muted-foreground">Every shared component, in both themes.</p>
          </div>
          <Spinner label="Working" />
        </header>

        <Section title="Buttons">
          <div className="flex flex-wrap items-center gap-3">
            <Button>Start recording</Button>
            <Button variant="secondary">Secondary</Button>
            <Button variant="outline">Outline</Button>
            <Button variant="ghost">Ghost</Button>
            <Button variant="destructive">
              <Trash2 /> Delete
            </Button>
            <Button busy>Uploading</Button>
            <Button disabled>Disabled</Button>
          </div>
          <div className="flex flex-wrap items-center gap-3">
            <Button size="sm">
              <Copy /> Small
            </Button>
            <Button size="md">
              <Upload /> Medium
            </Button>
            <Button size="lg">
              <MonitorUp /> Large
            </Button>
            <Button size="sm" variant="secondary" busy>
              Busy
            </Button>
            <Button size="md" variant="outline" data-focus-demo="">
              Focused
            </Button>
          </div>
        </Section>

        <Section title="Icon buttons">
          <div className="flex items-center gap-2">
            <IconButton label="Settings" icon={<Settings />} />
            <IconButton label="Open folder" icon={<FolderOpen />} variant="secondary" />
            <IconButton label="Notifications" icon={<Bell />} variant="outline" />
            <IconButton label="Edit" icon={<Pencil />} pressed />
            <IconButton label="Delete" icon={<Trash2 />} variant="destructive" size="sm" />
            <IconButton label="Camera" icon={<Camera />} size="lg" variant="primary" />
            <IconButton label="Uploading" icon={<Upload />} busy />
          </div>
        </Section>

        <div className="grid grid-cols-2 gap-6">
          <Section title="Card">
            <Card>
              <CardHeader>
                <CardTitle>Screen recording</CardTitle>
                <CardDescription>Record your screen, camera and microphone.</CardDescription>
              </CardHeader>
              <CardContent className="flex flex-col gap-4">
                <Switch label="Microphone" description="Built-in audio" checked={mic} onCheckedChange={setMic} />
                <Switch label="Record in 4K" checked={hd} onCheckedChange={setHd} />
                <Switch label="Unavailable" disabled />
              </CardContent>
              <CardFooter>
                <Button variant="ghost" size="sm">
                  Cancel
                </Button>
                <Button size="sm">Save</Button>
              </CardFooter>
            </Card>
          </Section>

          <Section title="Segmented control, progress, spinner">
            <Card className="flex flex-col gap-5 p-5">
              <SegmentedControl
                aria-label="Capture mode"
                value={mode}
                onValueChange={setMode}
                options={[
                  { value: "screen", label: "Screen", icon: <MonitorUp /> },
                  { value: "window", label: "Window" },
                  { value: "area", label: "Area" },
                ]}
              />
              <SegmentedControl
                aria-label="Size"
                size="sm"
                value="1x"
                onValueChange={() => {}}
                options={[
                  { value: "1x", label: "1×" },
                  { value: "2x", label: "2×" },
                  { value: "off", label: "Off", disabled: true },
                ]}
              />
              <ProgressBar value={64} label="Uploading recording" showPercent />
              <ProgressBar value={100} label="Exported" showPercent tone="success" />
              <ProgressBar value={null} label="Preparing" />
              <div className="flex items-center gap-3 text-sm text-muted-foreground">
                <Spinner size="sm" /> <Spinner /> <Spinner size="lg" /> Processing
              </div>
            </Card>
          </Section>
        </div>

        <Section title="Menu, popover, dialog, toast">
          <div className="flex flex-wrap items-center gap-3">
            <Menu>
              <MenuTrigger asChild>
                <Button variant="outline" data-open="menu">
                  Menu
                </Button>
              </MenuTrigger>
              <MenuContent>
                <MenuLabel>Recording</MenuLabel>
                <MenuItem icon={<Copy />} shortcut="Ctrl+C">
                  Copy link
                </MenuItem>
                <MenuItem icon={<FolderOpen />}>Show in folder</MenuItem>
                <MenuCheckboxItem checked onCheckedChange={() => {}}>
                  Include cursor
                </MenuCheckboxItem>
                <MenuItem disabled>Unavailable</MenuItem>
                <MenuSeparator />
                <MenuItem icon={<Trash2 />} destructive>
                  Delete
                </MenuItem>
              </MenuContent>
            </Menu>
            <Popover>
              <PopoverTrigger asChild>
                <Button variant="outline" data-open="popover">
                  Popover
                </Button>
              </PopoverTrigger>
              <PopoverContent>
                <p className="text-sm font-semibold">Share recording</p>
                <p className="mt-1 text-sm text-muted-foreground">Anyone with the link can watch.</p>
                <Button size="sm" className="mt-3 w-full">
                  <Copy /> Copy link
                </Button>
              </PopoverContent>
            </Popover>
            <Dialog>
              <DialogTrigger asChild>
                <Button variant="outline" data-open="dialog">
                  Dialog
                </Button>
              </DialogTrigger>
              <DialogContent
                title="Delete this recording?"
                description="The video and its transcript are removed from this computer. This cannot be undone."
                footer={
                  <>
                    <DialogClose asChild>
                      <Button variant="ghost">Cancel</Button>
                    </DialogClose>
                    <Button variant="destructive">Delete</Button>
                  </>
                }
              />
            </Dialog>
            <Button
              variant="outline"
              data-open="toast"
              onClick={() => {
                toast({ title: "Recording uploaded", description: "The link is on your clipboard.", tone: "success", action: { label: "Open", onClick: () => {} }, durationMs: 600_000 });
                toast({ title: "Upload failed", description: "Check your connection and try again.", tone: "error", durationMs: 600_000 });
              }}
            >
              Toast
            </Button>
          </div>
        </Section>

        <div className="grid grid-cols-2 gap-6">
          <Card>
            <EmptyState
              icon={<Inbox />}
              title="No recordings yet"
              description="Recordings you make appear here."
              action={<Button size="sm">Record your screen</Button>}
            />
          </Card>
          <Card>
            <ErrorState
              title="Can't reach Quillo"
              description="Check your connection, then try again."
              action={
                <Button size="sm" variant="secondary">
                  Try again
                </Button>
              }
            />
          </Card>
        </div>
      </div>
      <Toaster className="right-6 bottom-6" />
    </div>
  );
}

// The recorder bar's kind of surface: compact, drawn on a transparent window.
function FloatingBar() {
  return (
    <div className="flex h-full items-center justify-center p-2">
      <div data-surface="" className="flex items-center gap-1 rounded-2xl border border-border bg-popover/95 p-1.5 text-popover-foreground shadow-lg shadow-black/20">
        <IconButton label="Stop" icon={<Square className="fill-current" />} size="sm" variant="destructive" />
        <IconButton label="Pause" icon={<Pause />} size="sm" />
        <span className="px-2 text-sm font-medium tabular-nums">02:14</span>
        <IconButton label="Microphone" icon={<Mic />} size="sm" pressed />
        <IconButton label="Delete" icon={<Trash2 />} size="sm" />
        <Button size="sm" variant="secondary">
          Done
        </Button>
      </div>
    </div>
  );
}

applyAppTheme(readAppTheme());
const floating = new URLSearchParams(location.search).get("window") !== null;
if (floating) document.documentElement.classList.add("recorder-window");
createRoot(document.getElementById("root")!).render(
  <TooltipProvider>{floating ? <FloatingBar /> : <Gallery />}</TooltipProvider>,
);
