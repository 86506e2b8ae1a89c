import { useEffect } from "react";
import { announceMounted } from "./bridge";

// Tells the shell, once, that what the page shows is on it: placed where it commits only with the
// window's app (inside the app's suspense boundary) or with the restart screen.
export function AnnounceMounted() {
  useEffect(() => announceMounted(), []);
  return null;
}
