import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names; a later Tailwind class wins over an earlier one of the same property, so a
// caller's className can override the kit's defaults.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

// The kit's one focus ring: visible for keyboard focus only.
export const focusRing =
  "outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background";
