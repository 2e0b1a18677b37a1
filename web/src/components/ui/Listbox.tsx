// A list of choices that the keyboard works as well as the pointer: it takes the focus when it opens, the arrows,
// Home and End move through its options, Enter or Space choose one, Escape closes it, and Tab closes it and goes
// on from the control that opened it (which gets the focus back in every case but a press elsewhere).
import { Check } from 'lucide-react';
import { useId, useLayoutEffect, useRef, useState, type CSSProperties, type KeyboardEvent, type Ref } from 'react';

export interface ListOption<T extends string> {
  value: T;
  label: string;
}

export interface ListboxProps<T extends string> {
  label: string;
  options: readonly ListOption<T>[];
  value: T;
  // The control that opened the list: the focus goes back there.
  opener: React.RefObject<HTMLElement | null>;
  onChoose(value: T): void;
  onClose(): void;
  className?: string;
  style?: CSSProperties;
  listRef?: Ref<HTMLUListElement>;
  // Marks the list as a pop-up of the dialog it was opened from (rendered elsewhere in the document).
  popup?: boolean;
}

export function Listbox<T extends string>({
  label,
  options,
  value,
  opener,
  onChoose,
  onClose,
  className,
  style,
  listRef,
  popup = false,
}: ListboxProps<T>) {
  const id = useId();
  const list = useRef<HTMLUListElement | null>(null);
  const [active, setActive] = useState(() => Math.max(0, options.findIndex((o) => o.value === value)));
  const activeIndex = Math.min(active, options.length - 1);

  useLayoutEffect(() => {
    list.current?.focus({ preventScroll: true });
  }, []);
  useLayoutEffect(() => {
    const option = list.current?.querySelector<HTMLElement>(`[data-index="${activeIndex}"]`);
    option?.scrollIntoView?.({ block: 'nearest' });
  }, [activeIndex]);

  const back = () => opener.current?.focus({ preventScroll: true });
  const choose = (index: number) => {
    const option = options[index];
    back();
    if (option) onChoose(option.value);
    onClose();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLUListElement>) => {
    const last = options.length - 1;
    const move = (index: number) => {
      event.preventDefault();
      setActive(Math.max(0, Math.min(last, index)));
    };
    switch (event.key) {
      case 'ArrowDown':
        return move(activeIndex + 1);
      case 'ArrowUp':
        return move(activeIndex - 1);
      case 'Home':
      case 'PageUp':
        return move(0);
      case 'End':
      case 'PageDown':
        return move(last);
      case 'Enter':
      case ' ':
        event.preventDefault();
        event.stopPropagation();
        return choose(activeIndex);
      case 'Escape':
        // Closes the list alone, not the window it lies in.
        event.preventDefault();
        event.stopPropagation();
        back();
        return onClose();
      case 'Tab':
        // The focus goes on from the opener, as if the list had not been there.
        back();
        return onClose();
    }
  };

  const setRefs = (element: HTMLUListElement | null) => {
    list.current = element;
    if (typeof listRef === 'function') listRef(element);
    else if (listRef) (listRef as React.MutableRefObject<HTMLUListElement | null>).current = element;
  };

  return (
    <ul
      ref={setRefs}
      className={className}
      style={style}
      role="listbox"
      aria-label={label}
      tabIndex={-1}
      aria-activedescendant={options.length > 0 ? `${id}-${activeIndex}` : undefined}
      data-popup={popup ? '' : undefined}
      onKeyDown={onKeyDown}
      onBlur={(event) => {
        // A press elsewhere closes the list; a press on its opener is the opener's to handle.
        const next = event.relatedTarget as Node | null;
        if (next && (list.current?.contains(next) || opener.current?.contains(next))) return;
        onClose();
      }}
    >
      {options.map((option, index) => {
        const selected = option.value === value;
        const classes = [selected ? 'selected' : '', index === activeIndex ? 'active' : ''].filter(Boolean).join(' ');
        return (
          <li
            key={option.value}
            id={`${id}-${index}`}
            data-index={index}
            data-value={option.value}
            role="option"
            aria-selected={selected}
            className={classes || undefined}
            // The list keeps the focus: a press on an option is a choice, not a move of the focus.
            onMouseDown={(event) => event.preventDefault()}
            onMouseMove={() => index !== activeIndex && setActive(index)}
            onClick={() => choose(index)}
          >
            <span>{option.label}</span>
            {selected && <Check size={15} aria-hidden="true" />}
          </li>
        );
      })}
    </ul>
  );
}
