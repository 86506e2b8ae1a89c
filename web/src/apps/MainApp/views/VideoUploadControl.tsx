import { Upload } from "lucide-react";
import { Button } from "../../../components";

// Stands in for the video-upload control of the recordings header.
export function VideoUploadControl({ visible, disabled }: { visible: boolean; disabled: boolean }) {
  if (!visible) return null;
  return (
    <Button variant="outline" size="sm" disabled={disabled || true}>
      <Upload aria-hidden="true" />
      Upload video
    </Button>
  );
}
