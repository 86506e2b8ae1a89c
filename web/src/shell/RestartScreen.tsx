import { TriangleAlert } from "lucide-react";
import { Button } from "../components/Button";

export function RestartScreen() {
  return (
    <main role="alert" className="flex h-screen w-full items-center justify-center bg-background p-6 text-foreground">
      <div className="w-full max-w-[28rem] rounded-2xl border border-border bg-card p-6 text-card-foreground shadow-lg shadow-black/10">
        <div className="flex items-start gap-4">
          <div aria-hidden="true" className="flex size-10 shrink-0 items-center justify-center rounded-xl bg-destructive/10 text-destructive">
            <TriangleAlert className="size-5" />
          </div>
          <div className="flex flex-col gap-1.5">
            <h1 className="font-heading text-xl leading-tight font-bold">Quillo needs to restart</h1>
            <p className="text-sm leading-relaxed text-muted-foreground">
              The desktop window hit an unexpected error. Reload it to continue; a diagnostic report has already been captured.
            </p>
          </div>
        </div>
        <div className="mt-5 flex justify-end">
          <Button size="sm" onClick={() => window.location.reload()}>
            Reload Quillo
          </Button>
        </div>
      </div>
    </main>
  );
}
