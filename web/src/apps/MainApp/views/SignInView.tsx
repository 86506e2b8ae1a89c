import { ExternalLink, HardDrive, Image, LogIn } from "lucide-react";
import { Button } from "../../../components";

// The main button's label: a second press while the browser is open starts a new attempt.
export function signInButtonLabel(awaitingBrowser: boolean, waiting: boolean): string {
  if (awaitingBrowser) return "Open browser again";
  return waiting ? "Waiting for your browser…" : "Sign in with Ostravin Labs";
}

// What a signed-out user sees: the browser sign-in, its error, and the two local libraries that
// work without an account.
export function SignInView({
  errorSummary,
  awaitingBrowser,
  checking,
  flowStarting,
  webSignInRequired,
  webUrl,
  onSignIn,
  onOpenLocalRecordings,
  onOpenLocalScreenshots,
}: {
  errorSummary: string | null;
  awaitingBrowser: boolean;
  checking: boolean;
  flowStarting: boolean;
  webSignInRequired: boolean;
  webUrl: string;
  onSignIn: () => void;
  onOpenLocalRecordings: () => void;
  onOpenLocalScreenshots: () => void;
}) {
  const waiting = checking || flowStarting;
  const blocked = waiting && !awaitingBrowser;
  return (
    <div className="flex h-full flex-col items-center justify-center gap-6 px-6 py-10 text-center">
      <div className="flex max-w-sm flex-col gap-2">
        <h1 className="font-heading text-3xl font-bold">Sign in to Quillo</h1>
        <p className="text-sm text-muted-foreground">
          {awaitingBrowser ? "Finish signing in in your browser, then come back here." : "Your recordings and screenshots, shared with a link."}
        </p>
      </div>
      <div className="flex w-full max-w-xs flex-col items-stretch gap-3">
        <Button size="lg" busy={blocked} aria-busy={waiting || undefined} onClick={onSignIn} data-sign-in-button="">
          <LogIn aria-hidden="true" />
          {signInButtonLabel(awaitingBrowser, waiting)}
        </Button>
        {errorSummary ? (
          <p role="alert" className="rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-sm font-medium text-destructive">
            {errorSummary}
          </p>
        ) : null}
        {webSignInRequired ? (
          <Button asChild variant="outline">
            <a href={`${webUrl.replace(/\/+$/, "")}/auth/sign-in`} target="_blank" rel="noreferrer">
              <ExternalLink aria-hidden="true" />
              Sign in on the Quillo website
            </a>
          </Button>
        ) : null}
      </div>
      <div className="flex flex-wrap justify-center gap-2">
        <Button variant="outline" onClick={onOpenLocalRecordings}>
          <HardDrive aria-hidden="true" />
          Recordings on this computer
        </Button>
        <Button variant="outline" onClick={onOpenLocalScreenshots}>
          <Image aria-hidden="true" />
          Screenshots on this computer
        </Button>
      </div>
    </div>
  );
}
