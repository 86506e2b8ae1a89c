// Where the main window's toasts appear: bottom right, 6.5rem from the bottom and 1.5rem from the
// right on every screen width, each toast with a close button.
export const TOAST_OFFSET = { bottom: "6.5rem", right: "1.5rem" } as const;

export function ToastArea() {
  return (
    <section
      aria-label="Notifications"
      data-toast-area=""
      data-position="bottom-right"
      data-close-button="true"
      style={{ position: "fixed", bottom: TOAST_OFFSET.bottom, right: TOAST_OFFSET.right, zIndex: 50 }}
    />
  );
}
