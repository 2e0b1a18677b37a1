// A dialog holds the keyboard while it is open: it takes the focus when it opens (its first control after the
// title bar, else its close button), Tab and Shift+Tab go round its own controls, and when it closes the focus goes
// back to what had it before (the control that opened it). Dialogs opened over a dialog take over until they close.
import { useLayoutEffect, type RefObject } from 'react';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

// The dialogs open, the most recent last.
const open: HTMLElement[] = [];

function focusables(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => !e.closest('[hidden], [inert]') && (typeof e.checkVisibility !== 'function' || e.checkVisibility()),
  );
}

// The control that gets the focus when the dialog opens.
function firstControl(box: HTMLElement): HTMLElement {
  const all = focusables(box);
  const header = box.querySelector('header');
  return all.find((e) => !header?.contains(e)) ?? all[0] ?? box;
}

export function useDialogFocus(dialog: RefObject<HTMLElement | null>) {
  useLayoutEffect(() => {
    const box = dialog.current;
    if (!box) return;
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    open.push(box);
    if (!box.hasAttribute('tabindex')) box.tabIndex = -1;
    firstControl(box).focus({ preventScroll: true });

    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || open[open.length - 1] !== box) return;
      const all = focusables(box);
      if (all.length === 0) {
        event.preventDefault();
        return;
      }
      const at = all.indexOf(document.activeElement as HTMLElement);
      if (event.shiftKey && at <= 0) {
        event.preventDefault();
        all[all.length - 1].focus();
      } else if (!event.shiftKey && (at === -1 || at === all.length - 1)) {
        event.preventDefault();
        all[0].focus();
      }
    };
    // Focus that leaves the dialog otherwise (a press on the page behind, a script) is brought back; its own
    // pop-up lists, drawn elsewhere in the document, count as the dialog's.
    const onFocusIn = (event: FocusEvent) => {
      if (open[open.length - 1] !== box) return;
      const target = event.target as Element | null;
      if (!target || box.contains(target) || target.closest?.('[data-popup]')) return;
      firstControl(box).focus({ preventScroll: true });
    };
    box.addEventListener('keydown', onKey);
    document.addEventListener('focusin', onFocusIn);
    return () => {
      box.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', onFocusIn);
      const index = open.lastIndexOf(box);
      if (index >= 0) open.splice(index, 1);
      const now = document.activeElement;
      const lost = !now || now === document.body || box.contains(now);
      if (lost && before && before !== document.body && before.isConnected) before.focus({ preventScroll: true });
    };
  }, [dialog]);
}
