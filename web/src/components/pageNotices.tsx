// The page's notices by name: a loading notice that stays until it is replaced, a success notice,
// and an error notice that stays until closed. A notice shown under an id that is still shown
// replaces it, so a progress notice turns into its outcome in place.
import { ProgressBar } from "./ProgressBar";
import { dismissToast, toast } from "./Toast";

export interface NoticeAction {
  label: string;
  onClick: () => void;
}

export interface PageNotices {
  // `progress` is 0 to 1, or null while the amount of work is not known.
  loading(id: string, title: string, options?: { action?: NoticeAction; progress?: number | null }): void;
  success(id: string, title: string, options?: { description?: string; action?: NoticeAction }): void;
  error(id: string, title: string, options?: { description?: string; action?: NoticeAction }): void;
  dismiss(id: string): void;
}

let counter = 0;

export function noticeId(prefix: string): string {
  counter += 1;
  return `${prefix}-${counter}`;
}

const shown = new Map<string, number>();

function show(id: string, options: Parameters<typeof toast>[0]): void {
  shown.set(id, toast(options, shown.get(id)));
}

export const pageNotices: PageNotices = {
  loading(id, title, options = {}) {
    const percent = options.progress === undefined || options.progress === null ? null : options.progress * 100;
    show(id, {
      title,
      tone: "info",
      durationMs: Infinity,
      dismissible: false,
      description: <ProgressBar value={percent} label={title} labelHidden className="mt-1.5 w-full min-w-56" />,
      action: options.action,
    });
  },
  success(id, title, options = {}) {
    show(id, { title, tone: "success", description: options.description, action: options.action });
  },
  error(id, title, options = {}) {
    show(id, { title, tone: "error", durationMs: Infinity, description: options.description, action: options.action });
  },
  dismiss(id) {
    const toastId = shown.get(id);
    if (toastId === undefined) return;
    shown.delete(id);
    dismissToast(toastId);
  },
};
