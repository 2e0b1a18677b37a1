import type { Sound, SyncDelta } from '../../types';

// Changed and new sounds first, in the delta's order, then the untouched ones in their current order. A delta
// that changes nothing here (the periodic sync of a library at rest) answers the current list itself, so that
// nothing that watches the list (the grid, the shortcuts, the phone's layout, the stored record) works again.
export function mergeDelta(current: Sound[], delta: SyncDelta): Sound[] {
  const changed = new Set(delta.sounds.map((s) => s.id));
  const deleted = new Set(delta.deletedSoundIds);
  if (changed.size === 0 && !current.some((s) => deleted.has(s.id))) return current;
  return [...delta.sounds, ...current.filter((s) => !changed.has(s.id) && !deleted.has(s.id))];
}
