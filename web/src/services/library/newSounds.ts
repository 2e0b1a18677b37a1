import type { Sound, User } from '../../types';

export interface SoundTracking {
  knownSoundIdsByUser: Record<string, number[]>;
  unseenSoundIdsByUser: Record<string, number[]>;
}

// Notes which sounds other members added since this member last saw the library on this computer. A member
// seen for the first time here starts with the whole library known and nothing new.
export function trackNewSounds(tracking: SoundTracking, user: User, sounds: Sound[]): SoundTracking {
  const key = String(user.id);
  const currentIds = sounds.map((s) => s.id);
  const history = tracking.knownSoundIdsByUser[key];
  const known = new Set(history ?? []);
  const discovered = history
    ? sounds.filter((s) => !known.has(s.id) && s.uploadedBy?.id !== user.id).map((s) => s.id)
    : [];
  const present = new Set(currentIds);
  const unseen = [...new Set([...(tracking.unseenSoundIdsByUser[key] ?? []), ...discovered])].filter((id) =>
    present.has(id),
  );
  // A map whose entry would not change is kept as it is (nothing stored is written again).
  const same = (a: number[] | undefined, b: number[]) => a !== undefined && a.length === b.length && a.every((id, i) => id === b[i]);
  const previousUnseen = tracking.unseenSoundIdsByUser[key];
  return {
    knownSoundIdsByUser: same(history, currentIds) ? tracking.knownSoundIdsByUser : { ...tracking.knownSoundIdsByUser, [key]: currentIds },
    unseenSoundIdsByUser: same(previousUnseen, unseen) ? tracking.unseenSoundIdsByUser : { ...tracking.unseenSoundIdsByUser, [key]: unseen },
  };
}
