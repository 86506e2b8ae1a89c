// The frame both cloud cards share: the image button with its "Public" badge, the details below
// it, and the "More actions" menu that a right click opens too. Menu entries are drawn only
// while it is open, so a long grid stays light.
import { useState, type ComponentProps, type ReactNode } from "react";
import { MoreHorizontal } from "lucide-react";
import { cn, focusRing, IconButton, Menu, MenuContent, MenuTrigger } from "../../../components";
import { CloudImage } from "./CloudImage";

export function LibraryCard({
  name,
  data,
  aspect,
  onOpen,
  image,
  isPublic,
  overlay,
  details,
  menu,
}: {
  name: string;
  data: Record<`data-${string}`, string>;
  aspect: string;
  onOpen: () => void;
  image: ComponentProps<typeof CloudImage>;
  isPublic: boolean;
  overlay?: ReactNode;
  details: ReactNode;
  menu: () => ReactNode;
}) {
  const [menuOpen, setMenuOpen] = useState(false);
  return (
    <article
      aria-label={name}
      {...data}
      onContextMenu={(e) => {
        e.preventDefault();
        setMenuOpen(true);
      }}
      className="group flex flex-col gap-2"
    >
      <button
        type="button"
        onClick={onOpen}
        aria-label={`Open ${name}`}
        className={cn("relative w-full overflow-hidden rounded-xl border border-border bg-muted/60", aspect, focusRing)}
      >
        <CloudImage {...image} />
        {isPublic ? (
          <span className="absolute top-2 left-2 rounded-md bg-background/85 px-1.5 py-0.5 text-[11px] font-semibold text-foreground shadow-sm backdrop-blur">
            Public
          </span>
        ) : null}
        {overlay}
      </button>
      <div className="flex items-start gap-2">
        <div className="flex min-w-0 flex-1 flex-col gap-0.5">{details}</div>
        <Menu open={menuOpen} onOpenChange={setMenuOpen} modal={false}>
          <MenuTrigger asChild>
            <IconButton label="More actions" icon={<MoreHorizontal />} size="sm" tooltip={false} className="-mr-1" />
          </MenuTrigger>
          {menuOpen ? <MenuContent align="end">{menu()}</MenuContent> : null}
        </Menu>
      </div>
    </article>
  );
}
