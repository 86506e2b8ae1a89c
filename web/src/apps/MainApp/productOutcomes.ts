// What the main window reports of each screenshot it hears about: a finished upload is a share
// (and may activate production), a copied image may be the first value.
import { observeScreenshotUpload, withAnalyticsFunnel } from "../../lib/analytics";

export function reportScreenshotArtifact(payload: unknown): void {
  observeScreenshotUpload(payload, (capture) => withAnalyticsFunnel((f) => f.reportProductionActivated(capture)));
  const artifact = (payload ?? {}) as { artifactId?: unknown; actions?: { copiedImage?: unknown } | null };
  const artifactId = artifact.artifactId;
  if (typeof artifactId !== "string" || artifact.actions?.copiedImage !== true) return;
  withAnalyticsFunnel((f) => f.reportScreenshotCopied({ ...artifact, artifactId }));
}
