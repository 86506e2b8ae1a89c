import { useEffect, useState } from "react";
import { commands } from "./generated/commands";

export interface DesktopContext {
  recordingCommand: string;
  webUrl: string;
}

// The product's web origin built into the pages (the same value as the program's build setting).
export const PRODUCT_WEB_ORIGIN: string =
  (import.meta.env.VITE_QUILLO_PRODUCT_WEB_ORIGIN as string | undefined) ?? "https://quillo.app";

export const DEFAULT_DESKTOP_CONTEXT: DesktopContext = {
  webUrl: PRODUCT_WEB_ORIGIN,
  recordingCommand: `quillo-capture record --until-stopped --upload --api-base-url ${PRODUCT_WEB_ORIGIN}`,
};

// Starts with the built-in context and takes the desktop program's answer once it arrives.
export function useDesktopContext(): DesktopContext {
  const [context, setContext] = useState<DesktopContext>(DEFAULT_DESKTOP_CONTEXT);
  useEffect(() => {
    let live = true;
    commands.getDesktopContext().then(
      (value) => {
        if (live) setContext(value as unknown as DesktopContext);
      },
      (error: unknown) => {
        console.warn("Failed to load desktop context", error);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  return context;
}
