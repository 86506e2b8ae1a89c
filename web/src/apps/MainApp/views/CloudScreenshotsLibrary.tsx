import { ViewPlaceholder } from "./Placeholder";

// Stands in for the cloud screenshots library; it will open the given screenshot by itself.
export function CloudScreenshotsLibrary({ autoOpenScreenshotId }: { autoOpenScreenshotId: string | null }) {
  return (
    <ViewPlaceholder title="Screenshots library">
      Your cloud screenshots will be listed here.
      {autoOpenScreenshotId ? <span className="block">Opening {autoOpenScreenshotId}</span> : null}
    </ViewPlaceholder>
  );
}
