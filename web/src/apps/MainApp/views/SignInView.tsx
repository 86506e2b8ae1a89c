import { HardDrive, Image } from "lucide-react";
import { Button } from "../../../components";

// Stands in for the sign-in view: the frame's entry for a signed-out user, with the two local
// libraries it also offers and the error summary it shows.
export function SignInView({
  errorSummary,
  onOpenLocalRecordings,
  onOpenLocalScreenshots,
}: {
  errorSummary: string | null;
  onOpenLocalRecordings: () => void;
  onOpenLocalScreenshots: () => void;
}) {
  return (
    <div className="flex h-full flex-col items-center justify-center gap-6 px-6 py-10 text-center">
      <div className="flex max-w-sm flex-col gap-2">
        <h1 className="font-heading text-3xl font-bold">Sign in to Quillo</h1>
        <p className="text-sm text-muted-foreground">Sign-in arrives with the account views. Your local libraries work without an account.</p>
      </div>
      {errorSummary ? (
        <p role="alert" className="max-w-sm text-sm font-medium text-destructive">
          {errorSummary}
        </p>
      ) : null}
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
