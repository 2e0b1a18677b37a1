// The library as pads for the pages "soundboard", "favorites", "recent" and "new": filter, order, view mode,
// selection and bulk delete. Only the rows near the visible part of the page are rendered, so a library of
// thousands of sounds costs the same as a screenful.
import { Music, X } from 'lucide-react';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type CSSProperties } from 'react';
import { categoryMap } from '../../services/library/categories';
import { canDelete, createSearch, effectiveSort, filterSounds, plural, prepareSearch, sortSounds, type LibraryPage } from '../../services/library/views';
import { useAppStore } from '../../stores/appStore';
import type { Page, Sound } from '../../types';
import { Button } from '../ui/Button';
import { SoundCard } from './SoundCard';

const NO_IDS: readonly number[] = Object.freeze([]);
const SKELETONS = 10;
// Rendered before the grid could be measured, and the margin of rows kept beyond each edge of the view.
const FIRST_BATCH = 48;
const OVERSCAN_ROWS = 2;

const NO_SOUNDS: readonly Sound[] = Object.freeze([]);

// The pads the page shows, in order; recomputed only when one of its inputs changes. While the library loads
// the page shows placeholders: the list (at start-up, the stored one, which the loaded one replaces) is neither
// sorted nor filtered then.
export function useVisibleSounds(filter: Page): readonly Sound[] {
  const loading = useAppStore((s) => s.loading);
  const sounds = useAppStore((s) => s.sounds);
  const query = useAppStore((s) => s.query);
  const categoryId = useAppStore((s) => s.categoryId);
  const sortMode = useAppStore((s) => s.preferences.sortMode);
  const categories = useAppStore((s) => s.categories);
  const unseenIds = useAppStore((s) => (s.user ? (s.unseenSoundIdsByUser[String(s.user.id)] ?? NO_IDS) : NO_IDS));
  const unseen = useMemo(() => new Set(unseenIds), [unseenIds]);
  const sorted = useMemo(() => (loading ? NO_SOUNDS : sortSounds(sounds, effectiveSort(filter, sortMode))), [loading, sounds, filter, sortMode]);
  const [search] = useState(createSearch);
  // The first keystroke after a library change finds the search texts ready.
  useEffect(() => {
    if (loading) return;
    const timer = setTimeout(() => prepareSearch(sounds, categoryMap(categories)), 300);
    return () => clearTimeout(timer);
  }, [loading, sounds, categories]);
  return useMemo(
    () => search(sorted, { page: filter, query, categoryId, unseen, categories: categoryMap(categories) }),
    [search, sorted, filter, query, categoryId, unseen, categories],
  );
}

// The chosen category applies to every library page: said on each of them, with a way back to all sounds.
function CategoryFilter() {
  const categoryId = useAppStore((s) => s.categoryId);
  const category = useAppStore((s) => (s.categoryId === null ? undefined : s.categories.find((c) => c.id === s.categoryId)));
  if (categoryId === null) return null;
  const name = category ? `${category.icon ? `${category.icon} ` : ''}${category.name}` : 'inconnue';
  return (
    <span className="category-filter" style={{ '--category': category?.color || 'var(--primary)' } as CSSProperties}>
      <span>
        Catégorie : <strong>{name}</strong>
      </span>
      <button
        type="button"
        className="icon-button"
        title="Afficher toutes les catégories"
        aria-label="Afficher toutes les catégories"
        onClick={() => useAppStore.getState().setCategory(null)}
      >
        <X size={14} />
      </button>
    </span>
  );
}

// True when the page is empty only because of the chosen category (no search typed): the page would list sounds
// without it. Computed only for an empty page.
function useCategoryEmptied(filter: Page, shown: number, unseen: ReadonlySet<number>): boolean {
  const sounds = useAppStore((s) => s.sounds);
  const query = useAppStore((s) => s.query);
  const categoryId = useAppStore((s) => s.categoryId);
  const categories = useAppStore((s) => s.categories);
  return useMemo(() => {
    if (shown > 0 || categoryId === null || query !== '') return false;
    const page = { page: filter, query: '', categoryId: null, unseen, categories: categoryMap(categories) };
    return filterSounds(sounds, page).length > 0;
  }, [shown, categoryId, query, filter, sounds, unseen, categories]);
}

interface Range {
  start: number;
  end: number;
  before: number;
  after: number;
}

// How the grid stood in its scrolling view when last measured: its columns, its row height (gap included), its
// top edge within the view and the view's height. "all": nothing could be measured, everything is rendered.
interface Metrics {
  tracks: number;
  rowHeight: number;
  top: number;
  viewHeight: number;
}
type Measured = { metrics: Metrics | 'all'; layoutKey: string; element: HTMLElement } | null;

// The pads of a list of `count` to render, the rows near the view (with `overscan` more beyond each edge), and
// the space the others take.
function rowsInView(count: number, m: Metrics, overscan: number): Range {
  const rows = Math.ceil(count / m.tracks);
  const first = Math.max(0, Math.floor(-m.top / m.rowHeight) - overscan);
  const last = Math.min(rows, Math.ceil((m.viewHeight - m.top) / m.rowHeight) + overscan);
  return {
    start: Math.min(count, first * m.tracks),
    end: Math.min(count, Math.max(first + 1, last) * m.tracks),
    before: first * m.rowHeight,
    after: Math.max(0, rows - Math.max(first + 1, last)) * m.rowHeight,
  };
}

const sameMetrics = (a: Measured, b: Measured) =>
  a === b ||
  (a !== null &&
    b !== null &&
    a.layoutKey === b.layoutKey &&
    a.element === b.element &&
    (a.metrics === b.metrics ||
      (a.metrics !== 'all' &&
        b.metrics !== 'all' &&
        a.metrics.tracks === b.metrics.tracks &&
        a.metrics.rowHeight === b.metrics.rowHeight &&
        a.metrics.top === b.metrics.top &&
        a.metrics.viewHeight === b.metrics.viewHeight)));

function scrollParent(element: HTMLElement): HTMLElement {
  for (let e = element.parentElement; e; e = e.parentElement) {
    const overflow = getComputedStyle(e).overflowY;
    if (overflow === 'auto' || overflow === 'scroll') return e;
  }
  return (document.scrollingElement ?? document.documentElement) as HTMLElement;
}

// Renders only the rows of pads near the view. Columns come from the grid's resolved tracks and the row height
// from the first pad (all pads of a mode have one height). Where nothing can be measured (no layout engine),
// everything is rendered. The rows are worked out at render from the last measurement, so a new list (a search
// keystroke) renders once, with its own rows. A new search (`searchKey`) is first drawn with the rows in view
// only; the rows kept beyond the edges follow once that frame is drawn, so a keystroke's frame does not wait for
// pads nobody sees yet.
function useRowWindow(element: HTMLDivElement | null, count: number, layoutKey: string, searchKey: string): Range {
  const [measured, setMeasured] = useState<Measured>(null);
  const [drawn, setDrawn] = useState<string | null>(null);
  useEffect(() => {
    if (drawn === searchKey) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => setDrawn(searchKey), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [searchKey, drawn]);
  const scroller = useMemo(() => (element ? scrollParent(element) : null), [element]);

  const measure = useCallback(() => {
    if (!element || !scroller) return;
    const style = getComputedStyle(element);
    const tracks = style.gridTemplateColumns.split(' ').filter((t) => /^[\d.]+px$/.test(t)).length;
    const card = element.querySelector<HTMLElement>('.sound-card');
    const gap = parseFloat(style.rowGap) || 0;
    const rowHeight = card ? card.offsetHeight + gap : 0;
    const next: Measured =
      tracks === 0 || rowHeight <= gap
        ? { metrics: 'all', layoutKey, element }
        : {
            metrics: {
              tracks,
              rowHeight,
              // The grid's top edge within the view.
              top: element.getBoundingClientRect().top - scroller.getBoundingClientRect().top,
              viewHeight: scroller.clientHeight,
            },
            layoutKey,
            element,
          };
    setMeasured((m) => (sameMetrics(m, next) ? m : next));
  }, [element, scroller, layoutKey]);

  const frame = useRef(0);
  const measureNextFrame = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      measure();
    });
  }, [measure]);

  // A new layout or a new grid starts from its top rows, measured once drawn. Every render is measured at once:
  // the engine lays the page out there, while the next frame is awaited, and the rows of a new list (a search
  // keystroke) change only if the view moved (a shorter list pulls a scrolled view up).
  const known = measured !== null && measured.layoutKey === layoutKey && measured.element === element ? measured.metrics : null;
  useLayoutEffect(() => {
    measure();
  });

  useEffect(() => {
    if (!scroller) return;
    scroller.addEventListener('scroll', measureNextFrame, { passive: true });
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measureNextFrame);
    observer?.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', measureNextFrame);
      observer?.disconnect();
      if (frame.current) cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [scroller, measureNextFrame]);

  if (known === null) return { start: 0, end: Math.min(count, FIRST_BATCH), before: 0, after: 0 };
  if (known === 'all') return { start: 0, end: count, before: 0, after: 0 };
  return rowsInView(count, known, drawn === searchKey ? OVERSCAN_ROWS : 0);
}

export function SoundGrid({ filter }: { filter: LibraryPage | Page }) {
  const visible = useVisibleSounds(filter);
  const loading = useAppStore((s) => s.loading);
  const query = useAppStore((s) => s.query);
  const user = useAppStore((s) => s.user);
  const viewMode = useAppStore((s) => s.preferences.viewMode);
  const cardSize = useAppStore((s) => s.preferences.cardSize);
  const unseenIds = useAppStore((s) => (s.user ? (s.unseenSoundIdsByUser[String(s.user.id)] ?? NO_IDS) : NO_IDS));
  const unseen = useMemo(() => new Set(unseenIds), [unseenIds]);
  const [selecting, setSelecting] = useState(false);
  const [selection, setSelection] = useState<number[]>([]);
  const [deleting, setDeleting] = useState(false);
  const [grid, setGrid] = useState<HTMLDivElement | null>(null);
  const selected = useMemo(() => new Set(selection), [selection]);
  const categoryId = useAppStore((s) => s.categoryId);
  const range = useRowWindow(grid, visible.length, `${viewMode}:${cardSize}:${filter}`, `${query}\u0000${categoryId}`);
  const categoryEmptied = useCategoryEmptied(filter, visible.length, unseen);

  const onSelect = useCallback((id: number) => {
    setSelection((list) => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]));
  }, []);

  const leaveSelection = () => {
    setSelecting(false);
    setSelection([]);
  };

  const bulkDelete = async () => {
    const ids = selection;
    if (ids.length === 0 || !window.confirm(`Supprimer définitivement ${ids.length} son(s) ?`)) return;
    const store = useAppStore.getState;
    setDeleting(true);
    try {
      for (const id of ids) {
        try {
          await store().removeSound(id, true);
        } catch {
          // The store has shown the failure; the sounds already deleted leave the selection.
          setSelection((list) => list.slice(list.indexOf(id)));
          store().toast('La suppression groupée a été interrompue.', 'error');
          return;
        }
      }
      store().toast(`${ids.length} son(s) supprimé(s).`, 'success');
      leaveSelection();
    } finally {
      setDeleting(false);
    }
  };

  if (loading) {
    return (
      <div className="sound-grid mode-grid" aria-busy="true">
        {Array.from({ length: SKELETONS }, (_, i) => (
          <div key={i} className="sound-card skeleton" aria-hidden="true" />
        ))}
      </div>
    );
  }

  if (visible.length === 0) {
    const line = categoryEmptied
      ? 'Aucun son de cette catégorie sur cette page.'
      : filter === 'new'
        ? 'Tu as vu toutes les nouveautés.'
        : query
          ? 'Essayez une autre recherche.'
          : 'Ajoutez votre premier son pour lancer la fête.';
    return (
      <div className="empty">
        <Music size={38} />
        <h2>Aucun son ici</h2>
        <p>{line}</p>
        <CategoryFilter />
      </div>
    );
  }

  let control;
  if (filter === 'new') {
    control = (
      <Button
        variant="secondary"
        onClick={() => {
          const store = useAppStore.getState();
          store.markNewSoundsSeen();
          store.setPage('soundboard');
        }}
      >
        Tout marquer comme vu
      </Button>
    );
  } else if (selecting) {
    control = (
      <div className="bulk-actions">
        <span>{plural(selection.length, 'sélectionné')}</span>
        <Button variant="danger" className="bulk-delete" disabled={selection.length === 0 || deleting} onClick={() => void bulkDelete()}>
          Supprimer
        </Button>
        <Button variant="secondary" disabled={deleting} onClick={leaveSelection}>
          Annuler
        </Button>
      </div>
    );
  } else {
    control = (
      <Button variant="secondary" onClick={() => setSelecting(true)}>
        Sélectionner
      </Button>
    );
  }

  const style = {
    '--card-size': `${cardSize}px`,
    paddingTop: range.before || undefined,
    paddingBottom: range.after || undefined,
  } as CSSProperties;

  return (
    <section className="library" aria-label="Sons">
      <div className="library-toolbar">
        <span className="library-count">{plural(visible.length, 'son')}</span>
        <CategoryFilter />
        {control}
      </div>
      <div ref={setGrid} className={`sound-grid mode-${viewMode}`} style={style}>
        {visible.slice(range.start, range.end).map((sound) => (
          <SoundCard
            key={sound.id}
            sound={sound}
            isNew={unseen.has(sound.id)}
            selecting={selecting}
            selected={selected.has(sound.id)}
            selectable={canDelete(user, sound)}
            onSelect={onSelect}
          />
        ))}
      </div>
    </section>
  );
}

export default SoundGrid;
