import type { Sound, User } from '../types';

export const member: User = { id: 1, username: 'zoe', displayName: 'Zoé', role: 'user', active: true };
export const admin: User = { id: 2, username: 'max', displayName: 'Max', role: 'admin', active: true };

// Where the native cache keeps the file of `sound(id)` (its own name form).
export const cachedPath = (id: number) => `/data/cache/audio/${id}-${`${id}`.padStart(64, 'a')}.audio`;

export function sound(id: number, extra: Partial<Sound> = {}): Sound {
  return {
    id,
    name: `Son ${id}`,
    filename: `son-${id}.mp3`,
    checksum: `${id}`.padStart(64, 'a'),
    duration: 1.5,
    volume: 100,
    emoji: null,
    tags: [],
    categoryId: null,
    category: null,
    uploadedBy: { id: 2, displayName: 'Max' },
    favorite: false,
    hasCover: false,
    createdAt: '2026-12-01T10:00:00.000Z',
    updatedAt: '2026-12-01T10:00:00.000Z',
    ...extra,
  };
}
