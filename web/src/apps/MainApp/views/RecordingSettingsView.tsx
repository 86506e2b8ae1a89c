import { ViewPlaceholder } from "./Placeholder";

// Stands in for the recording settings, which show the sign-in error summary above them.
export function RecordingSettingsView({ errorSummary }: { errorSummary?: string | null }) {
  return (
    <div className="flex flex-col gap-3">
      {errorSummary ? (
        <p role="alert" className="text-sm text-destructive">
          {errorSummary}
        </p>
      ) : null}
      <ViewPlaceholder title="Recording settings">Camera, microphone, audio and zoom mode.</ViewPlaceholder>
    </div>
  );
}
