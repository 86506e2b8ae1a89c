// A responsive card grid that draws only the rows near the visible area, so a library of a
// thousand items scrolls as smoothly as one of ten. It scrolls with the page's own scroll root
// and tells when its end comes within one viewport height.
import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useVirtualizer } from "@tanstack/react-virtual";

const GAP = 16;

function scrollRootOf(el: HTMLElement | null): HTMLElement | null {
  return el?.closest<HTMLElement>("[data-scroll-root]") ?? null;
}

export function VirtualGrid<T>({
  items,
  idOf,
  minColumnWidth,
  estimateRowHeight,
  renderItem,
  endActive,
  onEndReached,
  label,
}: {
  items: T[];
  idOf: (item: T) => string;
  minColumnWidth: number;
  estimateRowHeight: number;
  renderItem: (item: T) => ReactNode;
  endActive: boolean;
  onEndReached: () => void;
  label: string;
}) {
  const gridRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const [scrollRoot, setScrollRoot] = useState<HTMLElement | null>(null);
  const [width, setWidth] = useState(0);
  const [margin, setMargin] = useState(0);
  const [viewport, setViewport] = useState(800);

  useLayoutEffect(() => {
    const grid = gridRef.current;
    const root = scrollRootOf(grid);
    setScrollRoot(root);
    if (!grid || !root) return;
    const measure = () => {
      setWidth(grid.clientWidth);
      setViewport(root.clientHeight || 800);
      setMargin(grid.getBoundingClientRect().top - root.getBoundingClientRect().top + root.scrollTop);
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(grid);
    observer.observe(root);
    return () => observer.disconnect();
  }, []);

  const columns = Math.max(1, Math.floor((width + GAP) / (minColumnWidth + GAP)));
  const rows = useMemo(() => {
    const out: T[][] = [];
    for (let i = 0; i < items.length; i += columns) out.push(items.slice(i, i + columns));
    return out;
  }, [items, columns]);

  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scrollRoot,
    estimateSize: () => estimateRowHeight + GAP,
    // One viewport height of rows beyond each edge, so images start loading before they show.
    overscan: Math.max(2, Math.ceil(viewport / (estimateRowHeight + GAP))),
    scrollMargin: margin,
    getItemKey: (index) => (rows[index] ? idOf(rows[index][0]!) : index),
  });

  useEffect(() => {
    const end = endRef.current;
    if (!end || !scrollRoot || !endActive) return;
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && onEndReached(), {
      root: scrollRoot,
      rootMargin: "100% 0px 100% 0px",
    });
    observer.observe(end);
    return () => observer.disconnect();
  }, [scrollRoot, endActive, onEndReached, items.length]);

  const virtualRows = virtualizer.getVirtualItems();
  return (
    <>
      <div ref={gridRef} role="list" aria-label={label} data-item-count={items.length} className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualRows.map((row) => (
          <div
            key={row.key}
            data-index={row.index}
            ref={virtualizer.measureElement}
            className="absolute top-0 left-0 grid w-full"
            style={{
              transform: `translateY(${row.start - margin}px)`,
              gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
              gap: GAP,
              paddingBottom: GAP,
            }}
          >
            {rows[row.index]!.map((item) => (
              <div role="listitem" key={idOf(item)} className="min-w-0">
                {renderItem(item)}
              </div>
            ))}
          </div>
        ))}
      </div>
      <div ref={endRef} aria-hidden="true" data-list-end="" className="h-px w-full" />
    </>
  );
}
