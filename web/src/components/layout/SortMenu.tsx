import { ArrowDownAZ, Check, ChevronDown } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useAppStore } from '../../stores/appStore';
import type { SortMode } from '../../types';

export const sortOptions: { value: SortMode; label: string }[] = [
  { value: 'name', label: 'Nom' },
  { value: 'recent', label: 'Dernière lecture' },
  { value: 'newest', label: 'Ajout récent' },
  { value: 'duration', label: 'Durée' },
];

export function SortMenu() {
  const sortMode = useAppStore((s) => s.preferences.sortMode);
  const setPreferences = useAppStore((s) => s.setPreferences);
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const current = sortOptions.find((o) => o.value === sortMode) ?? sortOptions[0];

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!root.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <div className="sort-menu" ref={root}>
      <button
        type="button"
        className={open ? 'sort-button open' : 'sort-button'}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        <ArrowDownAZ size={16} />
        <span>{current.label}</span>
        <ChevronDown size={15} className="sort-chevron" />
      </button>
      {open && (
        <ul className="sort-options" role="listbox" aria-label="Trier par">
          {sortOptions.map((option) => {
            const selected = option.value === current.value;
            return (
              <li
                key={option.value}
                role="option"
                aria-selected={selected}
                className={selected ? 'selected' : undefined}
                onClick={() => {
                  setPreferences({ sortMode: option.value });
                  setOpen(false);
                }}
              >
                <span>{option.label}</span>
                {selected && <Check size={15} />}
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
