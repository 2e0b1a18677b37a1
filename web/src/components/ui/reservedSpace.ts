// Overlays pinned to the window keep their place, and the layout gives up the band they take, so they never lie
// over a control:
// - the toasts have a lane of their own at the window's bottom, always kept free (`--toast-lane` in styles.css,
//   room for one toast): a toast that comes moves nothing and covers nothing. Only a stack taller than that lane
//   (several toasts at once, or a long one) takes more, published here as `--toasts-reserve`, which the
//   workspace's scrolling area gives up from its bottom (what it shows stays where it is);
// - the update card's band (`--update-card-reserve`) is given up at the top of the page area; the card waits
//   while the pointer rests on the page (steadyBand.ts), so the page never moves under a click.
// The value published is the element's height plus its offset from the window's edge.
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
