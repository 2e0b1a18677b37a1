// What the library views show: which sounds a page lists and in which order, how a duration reads, who may
// delete what, and the file name a sound is saved under. Pure functions, cheap enough for 5,000 sounds per
// keystroke: the order is computed once per library/sort change and only the filter runs on a search.
import type { Category, Page, Sound, SortMode, User } from '../../types';

export type LibraryPage = Extract<Page, 'soundboard' | 'favorites' | 'recent' | 'new'>;

const collator = new Intl.Collator();

// Page "recent" always sorts by recency, "new" always by newest; the others follow the member's choice.
export function effectiveSort(page: Page, sortMode: SortMode): SortMode {
  if (page === 'recent') return 'recent';
  if (page === 'new') return 'newest';
  return sortMode;
}

const time = (iso: string | undefined | null): number => {
  const t = iso ? Date.parse(iso) : NaN;
  return Number.isNaN(t) ? 0 : t;
};

// A stable sort (equal sounds keep their library order) on keys computed once per sound.
export function sortSounds(sounds: readonly Sound[], mode: SortMode): Sound[] {
  if (mode === 'name' || !['recent', 'newest', 'duration'].includes(mode)) {
    return [...sounds].sort((a, b) => collator.compare(a.name, b.name));
  }
  const key = (s: Sound): number => {
    if (mode === 'recent') return time(s.lastPlayedAt || s.createdAt);
    if (mode === 'newest') return time(s.createdAt);
    return typeof s.duration === 'number' && Number.isFinite(s.duration) ? s.duration : 0;
  };
  const keyed = sounds.map((sound, index) => ({ sound, index, key: key(sound) }));
  keyed.sort((a, b) => b.key - a.key || a.index - b.index);
  return keyed.map((k) => k.sound);
}

export function categoryOf(sound: Sound, categories: ReadonlyMap<number, Category>): Pick<Category, 'name' | 'color' | 'icon'> | null {
  if (sound.categoryId != null) {
    const found = categories.get(sound.categoryId);
    if (found) return found;
  }
  return sound.category ?? null;
}

// Lower-cased searchable texts of a sound, kept per sound object: a library entry is replaced, never mutated, so
// an entry's texts stay valid for as long as the entry lives.
// The texts are also kept joined by a separator that a typed search cannot hold, so that a search costs one
// substring test per sound.
const SEPARATOR = '\u0000';
interface Searchable {
  category: Category | null;
  texts: string[];
  joined: string;
}
const searchable = new WeakMap<Sound, Searchable>();

function textsOf(sound: Sound, categories: ReadonlyMap<number, Category>): Searchable {
  const category = sound.categoryId != null ? (categories.get(sound.categoryId) ?? null) : null;
  const cached = searchable.get(sound);
  if (cached && cached.category === category) return cached;
  const texts = [sound.name, categoryOf(sound, categories)?.name ?? '', sound.uploadedBy?.displayName ?? '', ...(sound.tags ?? [])]
    .filter((t): t is string => typeof t === 'string' && t !== '')
    .map((t) => t.toLocaleLowerCase());
  const entry = { category, texts, joined: texts.join(SEPARATOR) };
  searchable.set(sound, entry);
  return entry;
}

function matches(sound: Sound, needle: string, categories: ReadonlyMap<number, Category>): boolean {
  const entry = textsOf(sound, categories);
  return needle.includes(SEPARATOR) ? entry.texts.some((t) => t.includes(needle)) : entry.joined.includes(needle);
}

// Computes the searchable texts of a list ahead of the first search (called when the page is idle).
export function prepareSearch(sounds: readonly Sound[], categories: ReadonlyMap<number, Category>): void {
  for (const s of sounds) textsOf(s, categories);
}

export interface FilterOptions {
  page: Page;
  query: string;
  categoryId: number | null;
  unseen: ReadonlySet<number>;
  categories: ReadonlyMap<number, Category>;
}

export function filterSounds(sorted: readonly Sound[], options: FilterOptions): Sound[] {
  const needle = options.query.toLocaleLowerCase();
  const { page, categoryId, unseen, categories } = options;
  return sorted.filter(
    (s) =>
      (categoryId === null || s.categoryId === categoryId) &&
      (page !== 'favorites' || s.favorite) &&
      (page !== 'new' || unseen.has(s.id)) &&
      (needle === '' || matches(s, needle, categories)),
  );
}

// Successive searches over one list, as typed: a search that holds an earlier one (the next letter typed) only
// looks among that one's results, which hold all of its own (a text holding the longer needle holds the shorter
// one), and a search met a moment ago (a letter erased) gets its result back. Results and their order are those
// of filterSounds on the whole list. A change of the list or of any other filter starts over.
const RECENT_SEARCHES = 16;

export function createSearch(): (sorted: readonly Sound[], options: FilterOptions) => Sound[] {
  let base: { sorted: readonly Sound[]; page: Page; categoryId: number | null; unseen: ReadonlySet<number>; categories: ReadonlyMap<number, Category> } | null = null;
  let results = new Map<string, Sound[]>();
  return (sorted, options) => {
    const { page, categoryId, unseen, categories } = options;
    if (!base || base.sorted !== sorted || base.page !== page || base.categoryId !== categoryId || base.unseen !== unseen || base.categories !== categories) {
      base = { sorted, page, categoryId, unseen, categories };
      results = new Map();
    }
    const needle = options.query.toLocaleLowerCase();
    const known = results.get(needle);
    if (known) {
      results.delete(needle);
      results.set(needle, known);
      return known;
    }
    let from: readonly Sound[] = sorted;
    for (const [earlier, list] of results) if (list.length < from.length && needle.includes(earlier)) from = list;
    const found = filterSounds(from, options);
    results.set(needle, found);
    if (results.size > RECENT_SEARCHES) results.delete(results.keys().next().value!);
    return found;
  };
}

// m:ss from the duration rounded to the nearest second; nothing for 0 or less.
export function formatDuration(seconds: number | null | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

// Deleting (and selecting for a bulk delete) belongs to the author and to administrators.
export function canDelete(user: Pick<User, 'id' | 'role'> | null, sound: Pick<Sound, 'uploadedBy'>): boolean {
  if (!user) return false;
  return user.role === 'admin' || sound.uploadedBy?.id === user.id;
}

// A name usable as a file name on every system: forbidden characters and control characters become "_",
// trailing dots and spaces go, at most 100 characters, "son" when nothing is left.
export function safeFileBase(name: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[<>:"/\\|?*\u0000-\u001f]/g, '_').replace(/[. ]+$/, '');
  const cut = Array.from(replaced).slice(0, 100).join('');
  return cut === '' ? 'son' : cut;
}

// The pad's symbol when it shows none of its own: emoji, else the category's icon, else a speaker.
export function soundSymbol(sound: Sound, categories: ReadonlyMap<number, Category>): string {
  return sound.emoji || categoryOf(sound, categories)?.icon || '🔊';
}

export const plural = (n: number, word: string, suffix = 's') => `${n} ${word}${n > 1 ? suffix : ''}`;
