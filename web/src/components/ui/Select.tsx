// The page's own list of choices in place of a <select>: a select's list is a window of the desktop toolkit, which
// takes neither the page's theme (it highlights in the toolkit's own colour) nor its long option texts (it is cut
// to the field's width). This one is drawn by the page over everything else, at least as wide as its field and
// wrapping long texts, and works with the keyboard as a list of choices does (Listbox).
import { ChevronDown } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Listbox, type ListOption } from './Listbox';

export interface SelectProps<T extends string> {
  value: T;
  options: readonly ListOption<T>[];
  onChange(value: T): void;
  // Told each time the list closes, a choice made or not.
  onClose?(): void;
  id?: string;
  // The field's name: a visible label's id, or a text.
  labelledBy?: string;
  label?: string;
  className?: string;
  disabled?: boolean;
}

// Room kept between the list and the window's edges.
const MARGIN = 8;

interface Place {
  left: number;
  top: number;
  minWidth: number;
  maxWidth: number;
  maxHeight: number;
}

export function Select<T extends string>({ value, options, onChange, onClose, id, labelledBy, label, className, disabled }: SelectProps<T>) {
  const [open, setShownOpen] = useState(false);
  const isOpen = useRef(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement | null>(null);
  const [place, setPlace] = useState<Place | null>(null);
  // A value that is not among the options (a device gone since it was chosen) shows as nothing chosen.
  const current = options.find((o) => o.value === value);
  const told = useRef(onClose);
  told.current = onClose;
  const setOpen = useCallback((next: boolean) => {
    const was = isOpen.current;
    isOpen.current = next;
    setShownOpen(next);
    if (was && !next) told.current?.();
  }, []);
  const close = useCallback(() => setOpen(false), [setOpen]);

  // Below the field, or above it when there is more room there; never past the window's edges. The list follows
  // its field when something around it scrolls or the window changes size, and closes once the field is out of
  // the window.
  const placeList = useCallback(() => {
    const field = button.current?.getBoundingClientRect();
    if (!field) return;
    if (field.bottom < 0 || field.top > window.innerHeight) {
      close();
      return;
    }
    const height = list.current?.scrollHeight ?? 0;
    const below = window.innerHeight - field.bottom - MARGIN - 4;
    const above = field.top - MARGIN - 4;
    const down = height <= below || below >= above;
    const room = Math.max(80, down ? below : above);
    const shown = Math.min(height, room);
    setPlace({
      left: Math.max(MARGIN, Math.min(field.left, window.innerWidth - MARGIN - field.width)),
      top: down ? field.bottom + 4 : Math.max(MARGIN, field.top - 4 - shown),
      minWidth: field.width,
      maxWidth: Math.max(field.width, window.innerWidth - 2 * MARGIN),
      maxHeight: room,
    });
  }, [close]);

  useLayoutEffect(() => {
    if (open) placeList();
    else setPlace(null);
  }, [open, placeList]);

  useEffect(() => {
    if (!open) return;
    let frame = 0;
    const follow = (event: Event) => {
      if (list.current && event.target instanceof Node && list.current.contains(event.target)) return;
      if (!frame) frame = requestAnimationFrame(() => ((frame = 0), placeList()));
    };
    window.addEventListener('resize', follow);
    document.addEventListener('scroll', follow, true);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', follow);
      document.removeEventListener('scroll', follow, true);
    };
  }, [open, placeList]);

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (open || disabled) return;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp' || (event.altKey && event.key === 'ArrowDown')) {
      event.preventDefault();
      setOpen(true);
    }
  };

  const classes = ['select-button', open ? 'open' : '', className ?? ''].filter(Boolean).join(' ');
  return (
    <>
      <button
        ref={button}
        id={id}
        type="button"
        className={classes}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-labelledby={labelledBy ? `${labelledBy} ${id ?? ''}`.trim() : undefined}
        aria-label={labelledBy ? undefined : label}
        disabled={disabled}
        onMouseDown={(event) => open && event.preventDefault()}
        onClick={() => {
          if (open) button.current?.focus();
          setOpen(!open);
        }}
        onKeyDown={onKeyDown}
      >
        <span className="select-value">{current?.label ?? ''}</span>
        <ChevronDown size={15} className="select-chevron" aria-hidden="true" />
      </button>
      {open &&
        createPortal(
          <Listbox
            listRef={list}
            popup
            className="select-options"
            label={label ?? (labelledBy ? document.getElementById(labelledBy)?.textContent ?? '' : '')}
            options={options}
            value={value}
            opener={button}
            onChoose={onChange}
            onClose={close}
            style={
              place
                ? { left: place.left, top: place.top, minWidth: place.minWidth, maxWidth: place.maxWidth, maxHeight: place.maxHeight }
                : // Measured before it is placed; transparent rather than hidden, so that it can take the focus.
                  { opacity: 0, left: 0, top: 0 }
            }
          />,
          document.body,
        )}
    </>
  );
}
