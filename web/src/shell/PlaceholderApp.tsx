// Stands in for the window apps until each window gets its own entry under apps/.
export function PlaceholderApp({ app, label }: { app: string; label: string | null }) {
  return (
    <main
      data-app={app}
      className="flex min-h-screen items-center justify-center bg-neutral-100 font-sans text-neutral-700"
    >
      <p data-testid="window-label">{label === null ? "Quillo" : `Quillo window: ${label}`}</p>
    </main>
  );
}
