// Stands in for the window apps until each window gets its own entry under apps/. A secondary
// window draws only a small surface of its own on its transparent page, as the real apps will.
export function PlaceholderApp({ app, label }: { app: string; label: string | null }) {
  if (label === null) {
    return (
      <main data-app={app} className="flex h-screen items-center justify-center bg-background font-sans text-muted-foreground">
        <p data-testid="window-label" className="font-heading text-2xl font-bold text-foreground">
          Quillo
        </p>
      </main>
    );
  }
  return (
    <main data-app={app} className="flex h-full items-center justify-center p-2">
      <p
        data-testid="window-label"
        className="rounded-full border border-border bg-popover px-3 py-1 text-xs font-medium text-popover-foreground shadow-sm"
      >
        {`Quillo window: ${label}`}
      </p>
    </main>
  );
}
