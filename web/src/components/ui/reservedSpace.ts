// Overlays pinned to a corner of the window (the toasts, the update card) keep their place, and the layout gives
// up the band they take: while one is shown, its height plus its offset from the window's edge is published as a
// CSS variable on the document, which the page's scrolling areas subtract from their own box. So an overlay never
// sits over a control, and content scrolls above or below it, never under it.
import { useLayoutEffect, type RefObject } from 'react';

export function useReservedSpace(element: RefObject<HTMLElement | null>, variable: string, active: boolean, offset: number) {
  useLayoutEffect(() => {
    const root = document.documentElement.style;
    const box = element.current;
    if (!active || !box) {
      root.removeProperty(variable);
      return;
    }
    const update = () => root.setProperty(variable, `${Math.ceil(box.getBoundingClientRect().height) + offset}px`);
    update();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(box);
    return () => {
      observer?.disconnect();
      root.removeProperty(variable);
    };
  });
}
