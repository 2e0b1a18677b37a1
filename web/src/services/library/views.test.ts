import { describe, expect, it } from 'vitest';
import { admin, member, sound } from '../../test/fixtures';
import type { Category, Page, Sound, SortMode } from '../../types';
import { canDelete, createSearch, effectiveSort, filterSounds, formatDuration, safeFileBase, sortSounds, type FilterOptions } from './views';

const categories = new Map<number, Category>([
  [1, { id: 1, name: 'Réactions', color: '#f00', icon: '😂' }],
  [2, { id: 2, name: 'Musique', color: '#0f0', icon: '🎵' }],
]);

const library: Sound[] = [
  sound(1, { name: 'Gong', categoryId: 2, favorite: true, duration: 2, createdAt: '2026-12-01T00:00:00Z', lastPlayedAt: '2026-12-09T00:00:00Z' }),
  sound(2, { name: 'écho', tags: ['Victoire'], categoryId: 1, duration: 0, createdAt: '2026-12-15T00:00:00Z' }),
  sound(3, { name: 'Bip', uploadedBy: { id: 9, displayName: 'Éloïse' }, favorite: true, categoryId: 1, createdAt: '2026-12-03T00:00:00Z' }),
  sound(4, { name: 'Appel', duration: 2, createdAt: '2026-12-03T00:00:00Z', lastPlayedAt: '2026-12-16T00:00:00Z' }),
];

const show = (page: Page, query = '', categoryId: number | null = null, sortMode: SortMode = 'name', unseen: number[] = []) =>
  filterSounds(sortSounds(library, effectiveSort(page, sortMode)), { page, query, categoryId, unseen: new Set(unseen), categories }).map((s) => s.id);

describe('library list', () => {
  it.each<[string, Page, string, number | null, SortMode, number[], number[]]>([
    ['by name in the locale collation', 'soundboard', '', null, 'name', [], [4, 3, 2, 1]],
    ['newest first, equal dates keep library order', 'soundboard', '', null, 'newest', [], [2, 3, 4, 1]],
    ['longest first, missing counts as 0, ties in library order', 'soundboard', '', null, 'duration', [], [1, 4, 3, 2]],
    ['recent: last play here, else creation', 'soundboard', '', null, 'recent', [], [4, 2, 1, 3]],
    ['page recent ignores the sort choice', 'recent', '', null, 'name', [], [4, 2, 1, 3]],
    ['page new: newest among the unseen', 'new', '', null, 'name', [1, 3], [3, 1]],
    ['search matches a tag, ignoring case', 'soundboard', 'VICTOIRE', null, 'name', [], [2]],
    ['search matches the author', 'soundboard', 'éloï', null, 'name', [], [3]],
    ['search matches the category name', 'soundboard', 'musiq', null, 'name', [], [1]],
    ['favourites of the chosen category only', 'favorites', '', 1, 'name', [], [3]],
    ['nothing matches', 'soundboard', 'zzz', null, 'name', [], []],
    ['a search never spans two fields', 'soundboard', 'gongmusique', null, 'name', [], []],
  ])('%s', (_label, page, query, categoryId, sortMode, unseen, expected) => {
    expect(show(page, query, categoryId, sortMode, unseen)).toEqual(expected);
  });

  it('sees an entry’s new category name after the category list changes', () => {
    const renamed = new Map(categories).set(2, { id: 2, name: 'Ambiance', color: '#0f0', icon: '🌙' });
    const options = { page: 'soundboard' as Page, query: 'ambiance', categoryId: null, unseen: new Set<number>() };
    expect(filterSounds(library, { ...options, categories }).map((s) => s.id)).toEqual([]);
    expect(filterSounds(library, { ...options, categories: renamed }).map((s) => s.id)).toEqual([1]);
  });
});

describe('searches typed one after the other', () => {
  // Names whose lower-case form depends on the letters around them (a final sigma) or that hold the separator
  // the search texts are joined with.
  const greek = [
    sound(11, { name: 'ΟΣ' }),
    sound(12, { name: 'ΟΣΑ' }),
    sound(13, { name: 'οσα ος' }),
    sound(14, { name: 'a\u0000b', tags: ['bc'] }),
    sound(15, { name: 'Gong 12', tags: ['lot 1'], favorite: true }),
    sound(16, { name: 'Gong 2', tags: ['lot 12'] }),
  ];
  const list = sortSounds([...library, ...greek], 'name');
  const base: FilterOptions = { page: 'soundboard', query: '', categoryId: null, unseen: new Set(), categories };

  it.each<[string, string[]]>([
    ['typing on and erasing', ['g', 'go', 'gon', 'go', 'g', '', 'é', 'éc', 'é', '']],
    ['a letter typed, then a longer word held by an earlier one', ['1', '12', '1', 'lot 1', 'lot 12', '2']],
    ['a final sigma that changes once the next letter comes', ['ΟΣ', 'ΟΣΑ', 'Σ', 'ΟΣ']],
    ['the join separator typed', ['a', 'a\u0000', 'a\u0000b', 'b', 'bc', 'a\u0000b']],
    ['more searches than are kept', ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 'a', 'ap']],
  ])('%s: the same results in the same order as a search of the whole list', (_label, queries) => {
    const search = createSearch();
    for (const query of queries) {
      const options = { ...base, query };
      expect(search(list, options).map((s) => s.id), query).toEqual(filterSounds(list, options).map((s) => s.id));
    }
  });

  it('starts over when the list or another filter changes', () => {
    const search = createSearch();
    expect(search(list, { ...base, query: 'gong' }).map((s) => s.id)).toEqual([1, 15, 16]);
    // Another page, another category, a new list: each is searched whole, not among the previous results.
    expect(search(list, { ...base, page: 'favorites', query: 'gong' }).map((s) => s.id)).toEqual([1, 15]);
    expect(search(list, { ...base, categoryId: 2, query: 'gon' }).map((s) => s.id)).toEqual([1]);
    const renamed = [...list.filter((s) => s.id !== 16), sound(16, { name: 'Tambour' }), sound(17, { name: 'Gongs' })];
    expect(search(renamed, { ...base, query: 'gong' }).map((s) => s.id)).toEqual([1, 15, 17]);
    expect(search(renamed, { ...base, query: 'gongs' }).map((s) => s.id)).toEqual([17]);
  });
});

describe('formatting and rights', () => {
  it.each<[number, string]>([
    [5, '0:05'],
    [59.6, '1:00'],
    [61, '1:01'],
    [0, ''],
    [0.4, '0:00'],
    [3599.5, '60:00'],
  ])('duration %s reads "%s"', (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each<[string, string]>([
    ['Mon son', 'Mon son'],
    ['a<b>c:d"e/f\\g|h?i*j', 'a_b_c_d_e_f_g_h_i_j'],
    ['tab\there\u0001', 'tab_here_'],
    ['fin. . ', 'fin'],
    ['. . ..', 'son'],
    ['', 'son'],
    ['x'.repeat(150), 'x'.repeat(100)],
  ])('file name of %j is %j', (name, base) => {
    expect(safeFileBase(name)).toBe(base);
  });

  it.each<[string, typeof member | null, number, boolean]>([
    ['the author', member, member.id, true],
    ['another member', member, 99, false],
    ['an administrator', admin, 99, true],
    ['nobody signed in', null, 1, false],
  ])('%s may delete: %s', (_label, user, authorId, allowed) => {
    expect(canDelete(user, { uploadedBy: { id: authorId, displayName: 'x' } })).toBe(allowed);
  });
});
