import { LoaderCircle } from "lucide-react";
import { cn } from "./cn";

export interface SpinnerProps {
  className?: string;
  // Read by assistive technology; leave empty when a visible text already says what is going on.
  label?: string;
  size?: "sm" | "md" | "lg";
}

const SIZES = { sm: "size-3.5", md: "size-4", lg: "size-6" } as const;

export function Spinner({ className, label = "Loading", size = "md" }: SpinnerProps) {
  return (
    <span role={label ? "status" : undefined} aria-label={label || undefined} className="inline-flex">
      <LoaderCircle aria-hidden="true" className={cn("animate-spin text-current", SIZES[size], className)} />
    </span>
  );
}
