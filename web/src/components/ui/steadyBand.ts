// Things that come on their own (the new-sounds banner and the side bar's new-sounds entry after a sync, the
// update card after a check) push down whatever lies below them. While the member's pointer rests on that
// content, such a thing waits: it takes its place once the pointer has left the content (or the window), or when
// another page is shown, so a click aimed at a pad never lands on the pad that moved there. Keyboard use is not
// concerned: the focus stays on its element wherever the element goes.
import { useEffect, useState } from 'react';

let pointer: { x: number; y: number } | null = null;
let watching = false;
const waiting = new Set<() => void>();

function tell() {
  for (const check of [...waiting]) check();
}

// The pointer's last place in the window, or null once it has left the window. Watched from the first use on.
function watchPointer() {
  if (watching || typeof window === 'undefined') return;
  watching = true;
  const moved = (event: MouseEvent) => {
    pointer = { x: event.clientX, y: event.clientY };
    tell();
  };
  window.addEventListener('pointermove', moved, { capture: true, passive: true });
  window.addEventListener('pointerdown', moved, { capture: true, passive: true });
  // Leaving the window: a pointer that goes out of the document goes nowhere else in it.
  document.addEventListener('mouseout', (event) => {
    if (event.relatedTarget === null) {
      pointer = null;
      tell();
    }
  });
}

// Whether the pointer rests on something inside the element matching `selector` (what is drawn there, so a
// dialog's backdrop over that content does not count).
export function pointerRestsOn(selector: string): boolean {
  if (!pointer || typeof document.elementFromPoint !== 'function') return false;
  const area = document.querySelector(selector);
  const under = document.elementFromPoint(pointer.x, pointer.y);
  return area !== null && under !== null && area.contains(under);
}

// Whether a thing that is `wanted` is shown: at once, unless the pointer rests on the content matching `area`,
// which it would move; then once the pointer has left it, or once `page` changes. With no `area` (a page of forms
// and lists that the member works in, where the pointer comes back at any moment), a thing wanted while the page
// is shown waits for the next page. Going away is never held (the member's own click usually sends it away).
export function useSteadyBand(wanted: boolean, area: string | null, page?: unknown): boolean {
  watchPointer();
  const [shown, setShown] = useState(() => wanted && (area === null || !pointerRestsOn(area)));
  const [shownPage, setShownPage] = useState(page);
  if (page !== shownPage) {
    setShownPage(page);
    if (wanted && !shown) setShown(true);
  }
  if (!wanted && shown) setShown(false);

  useEffect(() => {
    if (!wanted || shown || area === null) return;
    return waitWhile(() => pointerRestsOn(area), () => setShown(true), null);
  }, [wanted, shown, area]);

  return wanted && shown;
}

// Whether the pointer is over the box of the element matching `selector` or below it down to the window's bottom
// edge, whatever is drawn there (its own content, or a pad's menu or a dialog laid over it).
export function pointerAtOrBelow(selector: string): boolean {
  const area = pointer ? document.querySelector(selector) : null;
  if (!pointer || !area) return false;
  const box = area.getBoundingClientRect();
  return pointer.x >= box.left && pointer.x < box.right && pointer.y >= box.top;
}

// Calls `then` once `holds()` is false: checked at once, whenever the pointer moves or leaves the window, and when
// `area` scrolls. Answers a function that cancels the wait.
export function waitWhile(holds: () => boolean, then: () => void, area: Element | null): () => void {
  watchPointer();
  let over = false;
  const cancel = () => {
    over = true;
    waiting.delete(check);
    area?.removeEventListener('scroll', check);
  };
  function check() {
    if (over || holds()) return;
    cancel();
    then();
  }
  waiting.add(check);
  area?.addEventListener('scroll', check, { passive: true });
  check();
  return cancel;
}

// Tests: forget where the pointer was.
export function resetPointerForTests() {
  pointer = null;
}
