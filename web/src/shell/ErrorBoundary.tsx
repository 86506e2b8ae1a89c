import { Component, type ErrorInfo, type ReactNode } from "react";
import { boundaryCatchHandler, reportBoundaryError } from "./crashReporting";

interface Props {
  windowTag: string;
  // Shown once something below threw; null leaves the window empty (and transparent).
  fallback: ReactNode | null;
  children: ReactNode;
}

// Once it caught an error it keeps its fallback until the page is loaded again: no reset.
export class ErrorBoundary extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const eventId = reportBoundaryError(error, info, this.props.fallback !== null);
    boundaryCatchHandler(this.props.windowTag)(error, info.componentStack ?? "", eventId);
  }

  render(): ReactNode {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
