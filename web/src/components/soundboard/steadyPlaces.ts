// The pads keep their places under a resting pointer. A sync brings other members' changes: a sound that comes
// in takes its place in the order and every later pad moves on by one, a sound that goes pulls them back, and
// the pad under a pointer resting on the grid is then another one, which the member's click would play (into the
// voice chat). While the pointer rests on the grid, such a change waits, as the bands of steadyBand.ts do: the
// pads keep their places (a sound that comes in is not shown yet; a sound that goes leaves its place empty, so a
// click there plays nothing) until the pointer has left the grid or the window. What changes within a pad (its
// name, its marks) shows at once: it is still that sound.
// The member's own changes show at once, as always: a search, a sort, a category or another page shows the list as
// it stands; one that only takes pads away (a deletion, a favourite taken off the favourites) takes them out of
// the held places too; any other shows the whole list as it stands.
import { useEffect, useMemo, useRef, useState } from 'react';
import type { Sound } from '../../types';
import { pointerRestsOn, waitWhile } from '../ui/steadyBand';

export interface HeldPlaces {
  // The sounds in their places, as last shown.
  ids: readonly number[];
  // The places whose sound left the list: kept empty.
  gone: ReadonlySet<number>;
  // Each place's sound as last known (an empty place keeps its size from it).
  last: ReadonlyMap<number, Sound>;
}

const idsOf = (list: readonly Sound[]) => list.map((s) => s.id);

function sameOrder(a: readonly Sound[], b: readonly Sound[]): boolean {
  return a.length === b.length && a.every((s, i) => s.id === b[i].id);
}

// Whether `now` is `before` with some sounds taken out, the rest in the same order.
function onlyTakenOut(before: readonly Sound[], now: readonly Sound[]): boolean {
  let j = 0;
  for (const s of before) if (j < now.length && now[j].id === s.id) j++;
  return j === now.length;
}

// The places to hold after the list went from `before` to `now`: null shows `now` as it is. `fromSync`: the change
// came with a sync; `resting`: the pointer rests on the grid.
export function holdPlaces(
  held: HeldPlaces | null,
  before: readonly Sound[],
  now: readonly Sound[],
  fromSync: boolean,
  resting: boolean,
): HeldPlaces | null {
  if (sameOrder(before, now)) return held;
  if (fromSync) {
    // Nothing shown yet (a first list, a list that was loading): nothing can move.
    if (!held && (!resting || before.length === 0)) return null;
    const base = held ?? { ids: idsOf(before), gone: new Set<number>(), last: new Map(before.map((s) => [s.id, s])) };
    const present = new Map(now.map((s) => [s.id, s]));
    const last = new Map(base.last);
    for (const id of base.ids) {
      const s = present.get(id);
      if (s) last.set(id, s);
    }
    return { ids: base.ids, gone: new Set(base.ids.filter((id) => !present.has(id))), last };
  }
  if (!held || !onlyTakenOut(before, now)) return null;
  const kept = new Set(idsOf(now));
  const takenOut = new Set(idsOf(before).filter((id) => !kept.has(id)));
  const ids = held.ids.filter((id) => !takenOut.has(id));
  return { ids, gone: new Set([...held.gone].filter((id) => !takenOut.has(id))), last: held.last };
}

export interface Placed {
  // The pads in their places, an empty place holding the sound it last showed.
  pads: readonly Sound[];
  // The ids whose place is empty.
  vacant: ReadonlySet<number>;
}

const NONE: ReadonlySet<number> = new Set();

// The pads to show for the list `live`. `syncMark` changes with every sync that changes the list (the store's
// time of the last sync); `context` names what the member chose (page, search, category, sort): its change shows
// the list at once. `grid` is the selector of the grid; `scroller`, the element it scrolls in.
export function useSteadyPlaces(
  live: readonly Sound[],
  syncMark: unknown,
  context: string,
  grid: string,
  scroller: Element | null,
): Placed {
  // What the last render saw, kept without a render of its own: a search keystroke changes the list and must not
  // cost the grid a second render. The hold is state, changed only when a hold starts, changes or ends.
  const seen = useRef({ live, syncMark, context });
  const [kept, setKept] = useState<HeldPlaces | null>(null);
  let held = kept;
  const last = seen.current;
  if (last.live !== live || last.syncMark !== syncMark || last.context !== context) {
    const fromSync = last.syncMark !== syncMark && last.context === context;
    held = last.context !== context ? null : holdPlaces(kept, last.live, live, fromSync, fromSync && pointerRestsOn(grid));
    seen.current = { live, syncMark, context };
    if (held !== kept) setKept(held);
  }

  // Once the pointer has left the grid (or the window), or the view scrolled the grid from under it, the list
  // shows as it stands.
  useEffect(() => {
    if (!held) return;
    return waitWhile(() => pointerRestsOn(grid), () => setKept((now) => (now === held ? null : now)), scroller);
  }, [held, grid, scroller]);

  return useMemo(() => {
    if (!held) return { pads: live, vacant: NONE };
    const present = new Map(live.map((s) => [s.id, s]));
    return { pads: held.ids.map((id) => present.get(id) ?? held.last.get(id)!), vacant: held.gone };
  }, [held, live]);
}
