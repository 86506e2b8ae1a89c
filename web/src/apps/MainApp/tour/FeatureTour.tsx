import { useEffect, useRef, useState } from "react";
import { Button, cn, Dialog, DialogContent } from "../../../components";
import { withAnalyticsFunnel } from "../../../lib/analytics";
import { TOUR_STEPS } from "./tourSteps";

// Four steps paged in one place, so the dialog keeps the size of its largest step.
export function FeatureTour({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const [step, setStep] = useState(0);
  const completed = useRef(false);
  useEffect(() => {
    if (open) {
      setStep(0);
      completed.current = false;
    }
  }, [open]);
  const last = step === TOUR_STEPS.length - 1;
  const next = () => {
    if (!last) return setStep(step + 1);
    if (!completed.current) {
      completed.current = true;
      withAnalyticsFunnel((f) => f.reportOnboardingStep("tour_completed"));
    }
    onOpenChange(false);
  };
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent
        title={<span className="sr-only">Quillo features</span>}
        className="max-w-2xl"
        footer={
          <div className="flex w-full items-center justify-between">
            <Button variant="ghost" onClick={() => setStep(step - 1)} className={cn(step === 0 && "invisible")} aria-hidden={step === 0 || undefined} tabIndex={step === 0 ? -1 : undefined}>
              Back
            </Button>
            <Button onClick={next}>{last ? "Done" : "Continue"}</Button>
          </div>
        }
      >
        <div className="flex flex-col gap-4">
          <div className="flex items-center gap-1.5" aria-label={`Step ${step + 1} of ${TOUR_STEPS.length}`} role="img">
            {TOUR_STEPS.map((s, i) => (
              <span
                key={s.title}
                className={cn("h-1.5 rounded-full transition-all", i === step ? "w-6" : "w-1.5", i <= step ? "bg-primary" : "bg-muted-foreground/30")}
              />
            ))}
          </div>
          <div className="grid">
            {TOUR_STEPS.map((s, i) => (
              <section
                key={s.title}
                aria-hidden={i !== step}
                className={cn("col-start-1 row-start-1 flex flex-col gap-4", i !== step && "invisible")}
              >
                <div className="flex flex-col gap-1">
                  <h2 className="font-heading text-2xl font-bold">{s.title}</h2>
                  <p className="text-sm text-muted-foreground">{s.description}</p>
                </div>
                <div className={cn("grid gap-3", s.cards.length % 3 === 0 ? "sm:grid-cols-3" : "sm:grid-cols-2")}>
                  {s.cards.map((c) => (
                    <div key={c.title} className="flex flex-col gap-2 rounded-xl border border-border bg-card p-3">
                      <c.icon aria-hidden="true" className="size-5 text-primary" />
                      <p className="text-sm font-semibold">{c.title}</p>
                      <p className="text-xs leading-relaxed text-muted-foreground">{c.description}</p>
                    </div>
                  ))}
                </div>
              </section>
            ))}
          </div>
        </div>
      </DialogContent>
    </Dialog>
  );
}
