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
import { useSteadyPlaces } from './steadyPlaces';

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

// How many pairs of sounds and pads the choice of pads weighs at most (see padKeys).
const MATCHED_AT_MOST = 1 << 16;

// The pads as last committed: their sounds in order, and each one's key and marks.
interface ShownPads {
  ids: readonly number[];
  slots: ReadonlyMap<number, Slot>;
}
interface Slot {
  key: number;
  // What the pad shows besides its texts and picture: its favourite and selection marks.
  look: string;
}

// The key of each pad to render, chosen so that as many pads as possible keep their place and only change
// their texts and marks, instead of React building pads and throwing others away: on a search keystroke that was
// most of the page's work, and of the engine's style, layout and paint after it.
// - A sound that stays keeps its own pad when that pad holds something of it: an open menu or dialog (`held`),
//   the keyboard focus, its playing, its cover.
// - Any other pad may be handed to another sound, one coming in or one that stays, that looks the same apart
//   from its texts and picture (the same marks, neither playing), so that no transition plays on it and nothing
//   of the previous sound shows. A pad holding the focus or a playing one is never handed on.
// - React keeps in place the pads found in their former order and moves the others, and a browser takes the
//   focus off a moved element: the pads that keep their sound are therefore never moved; the pads handed on
//   are those that keep their place (the most of them, a sound on its own pad first), then, where none is left,
//   one moved there alone; the others are built.
// When the pads that keep their sound are no longer in their former order (the order changed), every sound that
// stays keeps its pad and those coming in are built, as React would do by itself.
function padKeys(
  pads: readonly Sound[],
  shown: ShownPads,
  { look, playing, focused, held, fresh }: {
    look: (s: Sound) => string;
    playing: (id: number) => boolean;
    focused: number | undefined;
    held: ReadonlySet<number>;
    fresh: () => number;
  },
): Map<number, Slot> {
  const before = new Map(shown.ids.map((id, j) => [id, j]));
  const looks = pads.map(look);
  const slotAt = (j: number) => shown.slots.get(shown.ids[j])!;
  const keeps = (s: Sound) => before.has(s.id) && (held.has(s.id) || s.id === focused || playing(s.id) || s.hasCover);
  // Former position of the pad each sound gets; -1: built.
  const from = pads.map((s) => (keeps(s) ? before.get(s.id)! : -1));
  const anchors = from.map((j, i) => [i, j]).filter(([, j]) => j >= 0);
  if (anchors.some(([, j], k) => k > 0 && j < anchors[k - 1][1])) {
    return new Map(pads.map((s, i) => [s.id, { key: shown.slots.get(s.id)?.key ?? fresh(), look: looks[i] }]));
  }
  const taken = new Set(anchors.map(([, j]) => j));
  const free = (j: number) => !taken.has(j) && shown.ids[j] !== focused && !playing(shown.ids[j]);
  // Its own pad always fits a sound (its marks change there as they always did).
  const fits = (i: number, j: number) => pads[i].id === shown.ids[j] || (looks[i] === slotAt(j).look && !playing(pads[i].id));
  const take = (i: number, j: number) => {
    from[i] = j;
    taken.add(j);
  };
  // Between two pads that keep their sound: the largest matching, in order, of the sounds there with the free
  // pads there, a sound on its own pad counting a little more. Past MATCHED_AT_MOST pairs to weigh (every pad
  // rendered at once, where nothing could be measured), the sounds that stay keep their own pads.
  const ends = [[-1, -1], ...anchors, [pads.length, shown.ids.length]];
  for (let k = 1; k < ends.length; k++) {
    const is = Array.from({ length: ends[k][0] - ends[k - 1][0] - 1 }, (_, n) => ends[k - 1][0] + 1 + n);
    const js = Array.from({ length: ends[k][1] - ends[k - 1][1] - 1 }, (_, n) => ends[k - 1][1] + 1 + n).filter(free);
    if (is.length * js.length > MATCHED_AT_MOST) {
      let after = ends[k - 1][1];
      for (const i of is) {
        const own = before.get(pads[i].id);
        if (own !== undefined && own > after && own < ends[k][1] && free(own)) take(i, (after = own));
      }
      continue;
    }
    const w = js.length + 1;
    const best = new Uint32Array((is.length + 1) * w);
    const gain = (a: number, b: number) => (fits(is[a], js[b]) ? (pads[is[a]].id === shown.ids[js[b]] ? 1025 : 1024) : 0);
    for (let a = is.length - 1; a >= 0; a--) {
      for (let b = js.length - 1; b >= 0; b--) {
        const g = gain(a, b);
        best[a * w + b] = Math.max(best[(a + 1) * w + b], best[a * w + b + 1], g && g + best[(a + 1) * w + b + 1]);
      }
    }
    for (let a = 0, b = 0; a < is.length && b < js.length; ) {
      const g = gain(a, b);
      if (g && best[a * w + b] === g + best[(a + 1) * w + b + 1]) take(is[a++], js[b++]);
      else if (best[a * w + b] === best[(a + 1) * w + b]) a++;
      else b++;
    }
  }
  // Each sound left takes a free pad found before the furthest one kept in place, which React moves here alone
  // (its own first), or a pad built for it. The free pads by look, the first last:
  const spare = new Map<string, number[]>();
  for (let j = shown.ids.length - 1; j >= 0; j--) {
    if (!free(j)) continue;
    const queue = spare.get(slotAt(j).look);
    if (queue) queue.push(j);
    else spare.set(slotAt(j).look, [j]);
  }
  const slots = new Map<number, Slot>();
  let last = -1;
  pads.forEach((s, i) => {
    if (from[i] >= 0) last = Math.max(last, from[i]);
    else {
      const own = before.get(s.id);
      const queue = spare.get(looks[i]) ?? [];
      while (queue.length > 0 && taken.has(queue[queue.length - 1])) queue.pop();
      if (own !== undefined && own < last && free(own)) take(i, own);
      else if (queue.length > 0 && queue[queue.length - 1] < last && fits(i, queue[queue.length - 1])) take(i, queue.pop()!);
    }
    slots.set(s.id, { key: from[i] >= 0 ? slotAt(from[i]).key : fresh(), look: looks[i] });
  });
  return slots;
}

function usePadKeys(
  pads: readonly Sound[],
  grid: HTMLElement | null,
  selected: ReadonlySet<number>,
  held: ReadonlySet<number>,
  vacant: ReadonlySet<number>,
): Map<number, Slot> {
  const shown = useRef<ShownPads>({ ids: [], slots: new Map() });
  const next = useRef(0);
  // Read as they stand now: which sounds play (each pad follows that on its own) and which pad holds the focus
  // (the grid's children are its pads, in the order last committed).
  const { playingIds } = useAppStore.getState();
  const active = grid?.contains(document.activeElement) ? document.activeElement!.closest('.sound-card') : null;
  const focusedAt = active ? Array.prototype.indexOf.call(grid!.children, active) : -1;
  const slots = padKeys(pads, shown.current, {
    look: (s) => `${s.favorite ? 1 : 0}${selected.has(s.id) ? 1 : 0}${vacant.has(s.id) ? 'v' : ''}`,
    playing: (id) => playingIds.includes(id),
    focused: focusedAt >= 0 ? shown.current.ids[focusedAt] : undefined,
    held,
    fresh: () => ++next.current,
  });
  useLayoutEffect(() => {
    shown.current = { ids: pads.map((s) => s.id), slots };
  });
  return slots;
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
  const sortMode = useAppStore((s) => s.preferences.sortMode);
  // A sync's changes wait while the pointer rests on the pads (steadyPlaces.ts).
  const syncMark = useAppStore((s) => s.lastSyncAt);
  const scroller = useMemo(() => (grid ? scrollParent(grid) : null), [grid]);
  const { pads: placed, vacant } = useSteadyPlaces(
    visible,
    syncMark,
    `${filter}\u0000${query}\u0000${categoryId}\u0000${sortMode}`,
    '.sound-grid',
    scroller,
  );
  const range = useRowWindow(grid, placed.length, `${viewMode}:${cardSize}:${filter}`, `${query}\u0000${categoryId}`);
  const pads = placed.slice(range.start, range.end);
  // The sounds whose pad holds an open menu or dialog, as the pads report them.
  const held = useRef(new Set<number>()).current;
  const onHold = useCallback((id: number, holding: boolean) => void (holding ? held.add(id) : held.delete(id)), [held]);
  const slots = usePadKeys(pads, grid, selected, held, vacant);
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
        {pads.map((sound) => {
          const key = slots.get(sound.id)!.key;
          const card = (
            <SoundCard
              key={key}
              sound={sound}
              isNew={unseen.has(sound.id)}
              selecting={selecting}
              selected={selected.has(sound.id)}
              selectable={canDelete(user, sound)}
              onSelect={onSelect}
              onHold={onHold}
            />
          );
          // The place of a sound that left while the pointer rested here: kept, empty, inert.
          return vacant.has(sound.id) ? (
            <div key={key} className="pad-place" inert aria-hidden="true">
              {card}
            </div>
          ) : (
            card
          );
        })}
      </div>
    </section>
  );
}

export default SoundGrid;
