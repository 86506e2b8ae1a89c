import { Toaster } from "../components/Toast";

// Where the main window's toasts appear: bottom right, 6.5rem from the bottom and 1.5rem from the
// right on every screen width, each toast with a close button.
export const TOAST_OFFSET = { bottom: "6.5rem", right: "1.5rem" } as const;

export function ToastArea() {
  return (
    <section aria-label="Notifications" data-toast-area="" data-position="bottom-right" data-close-button="true">
      <Toaster style={{ bottom: TOAST_OFFSET.bottom, right: TOAST_OFFSET.right }} />
    </section>
  );
}
