// Overlays pinned to the window keep their place, and the layout gives up the band they take, so they never lie
// over a control:
// - while toasts are shown, their stack's band is published here as `--toasts-reserve`, which the workspace's
//   scrolling area gives up from its bottom: what it shows stays where it is, and no toast lies over a control.
//   With no toast the page takes the whole height. Giving the band back would pull a view scrolled to its end down
//   under the pointer (and the scroll closes an open menu): while the pointer is over that area (or the band) and
//   its view would move, the band is kept, and given back once the pointer has left them or the view has been
//   scrolled up enough (steadyBand.ts). Dialogs and the first-run guide, centred in the window, keep a lane for
//   one toast free at the window's bottom instead (`--toast-lane` in styles.css): a toast coming there moves
//   nothing and covers none of their buttons;
// - the update card's band (`--update-card-reserve`) is given up at the top of the page area; the card waits
//   while the pointer rests on the page (steadyBand.ts), so the page never moves under a click.
// The value published is the element's height plus its offset from the window's edge.
import { useLayoutEffect, type RefObject } from 'react';
import { pointerAtOrBelow, waitWhile } from './steadyBand';

// A band given back while kept (by variable): cancels the wait.
const kept = new Map<string, () => void>();

// Whether giving back `shrink` pixels at the bottom of `area`'s view would move what it shows under the pointer
// (over the view or the band below it, where a pad's menu may lie): a view scrolled within that much of its end is
// pulled down by the bigger view.
function wouldMove(area: string, shrink: number): boolean {
  const view = document.querySelector<HTMLElement>(area);
  if (!view || !pointerAtOrBelow(area)) return false;
  return view.scrollTop > 0 && view.scrollTop + view.clientHeight + shrink > view.scrollHeight + 0.5;
}

// Publishes `value` pixels (0: none) in `variable`; with `steady` (the area and the smallest band the layout keeps
// anyway, in pixels), a smaller value waits while it would move that area.
function publish(variable: string, value: number, steady?: { area: string; floor: () => number }) {
  kept.get(variable)?.();
  kept.delete(variable);
  const root = document.documentElement.style;
  const now = parseFloat(root.getPropertyValue(variable)) || 0;
  if (steady && value < now) {
    const floor = steady.floor();
    const shrink = Math.max(floor, now) - Math.max(floor, value);
    if (shrink > 0 && wouldMove(steady.area, shrink)) {
      const area = document.querySelector(steady.area);
      kept.set(
        variable,
        waitWhile(() => wouldMove(steady.area, shrink), () => publish(variable, value, steady), area),
      );
      return;
    }
  }
  if (value > 0) root.setProperty(variable, `${value}px`);
  else root.removeProperty(variable);
}

export function useReservedSpace(
  element: RefObject<HTMLElement | null>,
  variable: string,
  active: boolean,
  offset: number,
  steady?: { area: string; floor: () => number },
) {
  useLayoutEffect(() => {
    const box = element.current;
    if (!active || !box) {
      publish(variable, 0, steady);
      return;
    }
    const update = () => publish(variable, Math.ceil(box.getBoundingClientRect().height) + offset, steady);
    update();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(update);
    observer?.observe(box);
    return () => {
      observer?.disconnect();
      publish(variable, 0, steady);
    };
  });
}
