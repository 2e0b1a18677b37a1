import { ArrowDownAZ, ChevronDown } from 'lucide-react';
import { useRef, useState, type KeyboardEvent } from 'react';
import { useAppStore } from '../../stores/appStore';
import type { SortMode } from '../../types';
import { Listbox } from '../ui/Listbox';

export const sortOptions: { value: SortMode; label: string }[] = [
  { value: 'name', label: 'Nom' },
  { value: 'recent', label: 'Dernière lecture' },
  { value: 'newest', label: 'Ajout récent' },
  { value: 'duration', label: 'Durée' },
];

// The sort choice of the library pages: a button that opens the list of sort modes (Listbox: the keyboard
// reaches every mode; a press outside or Escape closes it, keeping the mode).
export function SortMenu() {
  const sortMode = useAppStore((s) => s.preferences.sortMode);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const current = sortOptions.find((o) => o.value === sortMode) ?? sortOptions[0];

  // The arrows open the list too, as they would a list of choices.
  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!open && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      setOpen(true);
    }
  };

  return (
    <div className="sort-menu">
      <button
        ref={button}
        type="button"
        className={open ? 'sort-button open' : 'sort-button'}
        aria-label={current.label}
        aria-haspopup="listbox"
        aria-expanded={open}
        // While open, a press on the button closes the list (the list keeps the focus until then).
        onMouseDown={(event) => open && event.preventDefault()}
        onClick={() => {
          if (open) button.current?.focus();
          setOpen(!open);
        }}
        onKeyDown={onKeyDown}
      >
        <ArrowDownAZ size={16} />
        {/* Every label takes the same cell, the others unseen: the button is as wide as the longest one whatever
            the mode, so the search field beside it keeps its width. */}
        <span className="sort-label">
          {sortOptions.map((o) => (
            <span key={o.value} className={o.value === current.value ? undefined : 'sort-label-spare'} aria-hidden={o.value === current.value ? undefined : true}>
              {o.label}
            </span>
          ))}
        </span>
        <ChevronDown size={15} className="sort-chevron" />
      </button>
      {open && (
        <Listbox
          className="sort-options"
          label="Trier par"
          options={sortOptions}
          value={current.value}
          opener={button}
          onChoose={(sortMode) => setPreferences({ sortMode })}
          onClose={() => setOpen(false)}
        />
      )}
    </div>
  );
}
