import { useRef } from 'react';
import { useAppStore } from '../../stores/appStore';
import { useReservedSpace } from './reservedSpace';

// The page area gives up the stack's band only while toasts are shown.
const STEADY = { area: '.page-content', floor: () => 0 };

// The store's messages, newest last; a click dismisses one.
export function Toasts() {
  const toasts = useAppStore((s) => s.toasts);
  const dismissToast = useAppStore((s) => s.dismissToast);
  const stack = useRef<HTMLDivElement>(null);
  // 18 from the window's bottom, and a gap above the stack.
  // The band given back as toasts go waits while it would move the page under the pointer.
  useReservedSpace(stack, '--toasts-reserve', toasts.length > 0, 18 + 8, STEADY);
  return (
    <div ref={stack} className="toasts" aria-live="polite">
      {toasts.map((t) => (
        <button key={t.id} type="button" className={t.kind} onClick={() => dismissToast(t.id)}>
          {t.message}
        </button>
      ))}
    </div>
  );
}
