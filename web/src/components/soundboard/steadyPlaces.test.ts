import { describe, expect, it } from 'vitest';
import { sound } from '../../test/fixtures';
import { holdPlaces, type HeldPlaces } from './steadyPlaces';

const list = (...ids: number[]) => ids.map((id) => sound(id));
const held = (ids: number[], gone: number[] = []): HeldPlaces => ({
  ids,
  gone: new Set(gone),
  last: new Map(ids.map((id) => [id, sound(id)])),
});
// What a case answers, readable: the places and the empty ones, or "live".
const read = (places: HeldPlaces | null) => (places ? { ids: [...places.ids], gone: [...places.gone].sort() } : 'live');

describe('holdPlaces', () => {
  it.each<[string, HeldPlaces | null, number[], number[], boolean, boolean, ReturnType<typeof read>]>([
    // [case, held before, list before, list now, from a sync, pointer resting, answer]
    ['a sync adds a sound under a resting pointer', null, [1, 2, 3], [1, 4, 2, 3], true, true, { ids: [1, 2, 3], gone: [] }],
    ['a sync removes a sound under a resting pointer', null, [1, 2, 3], [1, 3], true, true, { ids: [1, 2, 3], gone: [2] }],
    ['a sync adds and removes', null, [1, 2, 3], [4, 1, 3], true, true, { ids: [1, 2, 3], gone: [2] }],
    ['a sync with the pointer elsewhere', null, [1, 2, 3], [1, 4, 2, 3], true, false, 'live'],
    ['a sync over an empty grid (a first list)', null, [], [1, 2], true, true, 'live'],
    ['a sync that changes no place', null, [1, 2, 3], [1, 2, 3], true, true, 'live'],
    ['a second sync while held (the pointer no longer looked at)', held([1, 2, 3], [2]), [1, 3], [1, 3, 5], true, false, { ids: [1, 2, 3], gone: [2] }],
    ['a sound gone comes back', held([1, 2, 3], [2]), [1, 3], [1, 2, 3], true, true, { ids: [1, 2, 3], gone: [] }],
    ['the member deletes a pad while held', held([1, 2, 3], [2]), [4, 1, 3], [4, 3], false, true, { ids: [2, 3], gone: [2] }],
    ['the member deletes a pad, nothing held', null, [1, 2, 3], [1, 3], false, true, 'live'],
    ['the member reorders while held (a play on "recent")', held([1, 2, 3]), [4, 1, 2, 3], [3, 4, 1, 2], false, true, 'live'],
    ['the member adds a sound while held (an upload)', held([1, 2, 3]), [1, 2, 3], [9, 1, 2, 3], false, true, 'live'],
    ['a change within the pads while held', held([1, 2, 3]), [1, 2, 3], [1, 2, 3], false, true, { ids: [1, 2, 3], gone: [] }],
  ])('%s', (_, before, was, now, fromSync, resting, answer) => {
    expect(read(holdPlaces(before, list(...was), list(...now), fromSync, resting))).toEqual(answer);
  });

  it('keeps an empty place at the size of the sound it last showed, and shows the others as they are now', () => {
    const renamed = { ...sound(1), name: 'Gong (nouveau nom)' };
    const places = holdPlaces(null, list(1, 2), [renamed], true, true)!;
    expect(places.last.get(1)).toBe(renamed);
    expect(places.last.get(2)?.name).toBe(sound(2).name);
  });
});
