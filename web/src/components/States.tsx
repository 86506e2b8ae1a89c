import type { ReactNode } from "react";
import { TriangleAlert } from "lucide-react";
import { cn } from "./cn";

interface StateProps {
  icon?: ReactNode;
  title: ReactNode;
  description?: ReactNode;
  action?: ReactNode;
  className?: string;
}

function StateLayout({ icon, title, description, action, className, tone, role }: StateProps & { tone: string; role?: string }) {
  return (
    <div role={role} className={cn("flex flex-col items-center justify-center gap-3 px-6 py-10 text-center", className)}>
      {icon ? (
        <div aria-hidden="true" className={cn("mb-1 flex size-12 items-center justify-center rounded-2xl [&_svg]:size-6", tone)}>
          {icon}
        </div>
      ) : null}
      <div className="flex max-w-sm flex-col gap-1.5">
        <h3 className="font-heading text-lg leading-tight font-bold">{title}</h3>
        {description ? <p className="text-sm text-muted-foreground">{description}</p> : null}
      </div>
      {action ? <div className="mt-2 flex gap-2">{action}</div> : null}
    </div>
  );
}

// Nothing to show yet: what would be here and how to get it.
export function EmptyState(props: StateProps) {
  return <StateLayout {...props} tone="bg-muted text-muted-foreground" />;
}

// Something failed: the sentence the user reads, and usually a way to try again.
export function ErrorState({ icon = <TriangleAlert />, ...props }: StateProps) {
  return <StateLayout {...props} icon={icon} role="alert" tone="bg-destructive/10 text-destructive" />;
}
