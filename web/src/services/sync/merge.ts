import type { Sound, SyncDelta } from '../../types';

// Changed and new sounds first, in the delta's order, then the untouched ones in their current order.
export function mergeDelta(current: Sound[], delta: SyncDelta): Sound[] {
  const changed = new Set(delta.sounds.map((s) => s.id));
  const deleted = new Set(delta.deletedSoundIds);
  return [...delta.sounds, ...current.filter((s) => !changed.has(s.id) && !deleted.has(s.id))];
}
