// What the page keeps of the records the server sends: the fields it reads, each of its kind and each text
// bounded, and the server's other keys unchanged within a bound of size. A `localPath` sent by the server is
// dropped where it arrives (where a file lies is the native cache's to say), and so is a key of megabytes (it
// would push the stored record past the web view's quota). The same rules check an older or foreign stored
// record when it is read.
import type { Category, Sound, SyncDelta, User } from '../../types';

type Json = Record<string, unknown>;

const isRecord = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

// Bounds far above anything a real library holds (the server itself keeps names to 120 characters).
export const TEXT_BOUNDS = {
  name: 256,
  label: 128, // display names, user names, category names, file names
  short: 64, // checksums, colours, icons, emoji, shortcuts, tags, dates
  cursor: 4096,
  path: 4096,
} as const;
export const MAX_TAGS = 64;

// The first `max` characters, never ending on half of a surrogate pair.
export function boundedText(value: string, max: number): string {
  if (value.length <= max) return value;
  const code = value.charCodeAt(max - 1);
  return value.slice(0, code >= 0xd800 && code <= 0xdbff ? max - 1 : max);
}

const text = (v: unknown, max: number, fallback = ''): string => (typeof v === 'string' ? boundedText(v, max) : fallback);
const optionalText = (v: unknown, max: number): string | undefined =>
  typeof v === 'string' ? boundedText(v, max) : undefined;
const finite = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const idOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// What a record may carry beside the keys the page reads, as JSON characters (nested records included): the
// server's own keys travel unchanged wherever the record is stored (the library list, the stored record, the
// native cache), but a key of megabytes would push the stored record past its quota and the native rows with it.
export const EXTRA_CHARACTERS = 4096;
const EXTRA_DEPTH = 16;

// The length of `value` as JSON text (near enough: an escape counts as one character), or Infinity once past
// `limit`, without writing it.
function jsonLength(value: unknown, limit: number, depth = 0): number {
  if (value === null || value === undefined) return 4;
  switch (typeof value) {
    case 'string':
      return value.length + 2 <= limit ? value.length + 2 : Infinity;
    case 'number':
      return String(value).length;
    case 'boolean':
      return 5;
    case 'object': {
      if (depth >= EXTRA_DEPTH) return Infinity;
      let total = 2;
      const array = Array.isArray(value);
      for (const [key, item] of Object.entries(value as object)) {
        total += 1 + (array ? 0 : key.length + 3) + jsonLength(item, limit - total, depth + 1);
        if (total > limit) return Infinity;
      }
      return total;
    }
    default:
      return Infinity;
  }
}

// Lays the keys of `raw` that `read` does not name over `out`, unchanged, while they fit in what `budget` has
// left (a key that does not fit is dropped); answers what is left of the budget. A key named "__proto__" is never
// copied: set on a plain object it would replace the object's prototype.
function keepOtherKeys(out: object, raw: Json, read: ReadonlySet<string>, budget: number): number {
  for (const key of Object.keys(raw)) {
    if (read.has(key) || key === '__proto__') continue;
    const cost = key.length + 4 + jsonLength(raw[key], budget);
    if (cost > budget) continue;
    (out as Json)[key] = raw[key];
    budget -= cost;
  }
  return budget;
}

const CATEGORY_KEYS: ReadonlySet<string> = new Set(['id', 'name', 'color', 'icon']);
const EMBEDDED_CATEGORY_KEYS: ReadonlySet<string> = new Set(['name', 'color', 'icon']);
const AUTHOR_KEYS: ReadonlySet<string> = new Set(['id', 'displayName']);
const USER_KEYS: ReadonlySet<string> = new Set(['id', 'username', 'displayName', 'role', 'active']);
// `localPath` is the native cache's to say: a path sent by the server is never kept.
const SOUND_KEYS: ReadonlySet<string> = new Set([
  'id', 'name', 'filename', 'checksum', 'duration', 'volume', 'emoji', 'tags', 'categoryId', 'category',
  'uploadedBy', 'favorite', 'hasCover', 'createdAt', 'updatedAt', 'shortcut', 'lastPlayedAt', 'localPath',
]);

export function cleanCategory(raw: unknown): Category {
  const c = isRecord(raw) ? raw : {};
  const category: Category = {
    id: c.id as number,
    name: text(c.name, TEXT_BOUNDS.label),
    color: text(c.color, TEXT_BOUNDS.short),
    icon: text(c.icon, TEXT_BOUNDS.short),
  };
  keepOtherKeys(category, c, CATEGORY_KEYS, EXTRA_CHARACTERS);
  return category;
}

// The role is shown as the server sent it (the administration table); only "admin" opens the administration.
export function cleanUser(raw: unknown): User {
  const u = isRecord(raw) ? raw : {};
  const user: User = {
    id: u.id as number,
    username: text(u.username, TEXT_BOUNDS.label),
    displayName: text(u.displayName, TEXT_BOUNDS.label),
    role: text(u.role, TEXT_BOUNDS.short),
    active: u.active !== false,
  };
  keepOtherKeys(user, u, USER_KEYS, EXTRA_CHARACTERS);
  return user;
}

// A sound as the page keeps it. `id` is left as it came: the native cache refuses a delta whose ids are not
// integers, and the stored record keeps only sounds with a numeric id. A value that is not a record is left as
// it is for the same reason. Never carries a `localPath` of the server's.
export function cleanSound(raw: unknown): Sound {
  if (!isRecord(raw)) return raw as Sound;
  let budget = EXTRA_CHARACTERS;
  let category: Sound['category'] = null;
  if (isRecord(raw.category)) {
    category = {
      name: text(raw.category.name, TEXT_BOUNDS.label),
      color: text(raw.category.color, TEXT_BOUNDS.short),
      icon: text(raw.category.icon, TEXT_BOUNDS.short),
    };
    budget = keepOtherKeys(category, raw.category, EMBEDDED_CATEGORY_KEYS, budget);
  }
  const author = isRecord(raw.uploadedBy) ? raw.uploadedBy : {};
  const uploadedBy: Sound['uploadedBy'] = { id: finite(author.id, 0), displayName: text(author.displayName, TEXT_BOUNDS.label) };
  budget = keepOtherKeys(uploadedBy, author, AUTHOR_KEYS, budget);
  const sound: Sound = {
    id: raw.id as number,
    name: text(raw.name, TEXT_BOUNDS.name),
    filename: text(raw.filename, TEXT_BOUNDS.label),
    checksum: text(raw.checksum, TEXT_BOUNDS.short * 2),
    duration: Math.max(0, finite(raw.duration, 0)),
    volume: finite(raw.volume, 100),
    emoji: optionalText(raw.emoji, TEXT_BOUNDS.short) ?? null,
    tags: Array.isArray(raw.tags)
      ? raw.tags
          .filter((t): t is string => typeof t === 'string')
          .slice(0, MAX_TAGS)
          .map((t) => boundedText(t, TEXT_BOUNDS.short))
      : [],
    categoryId: idOrNull(raw.categoryId),
    category,
    uploadedBy,
    favorite: raw.favorite === true,
    hasCover: raw.hasCover === true,
    createdAt: text(raw.createdAt, TEXT_BOUNDS.short),
    updatedAt: text(raw.updatedAt, TEXT_BOUNDS.short),
  };
  const shortcut = optionalText(raw.shortcut, TEXT_BOUNDS.short);
  if (shortcut !== undefined) sound.shortcut = shortcut;
  const lastPlayedAt = optionalText(raw.lastPlayedAt, TEXT_BOUNDS.short);
  if (lastPlayedAt !== undefined) sound.lastPlayedAt = lastPlayedAt;
  keepOtherKeys(sound, raw, SOUND_KEYS, budget);
  return sound;
}

// The native cache names a sound's file "<id>-<checksum>.audio" inside its audio folder and answers its
// absolute path. A stored path of any other form was not written by it: the sound is then played only after
// caching it again (and the native side plays only files of its audio folder).
export function isCachePath(sound: Pick<Sound, 'id' | 'checksum'>, path: unknown): path is string {
  if (typeof path !== 'string' || path.length > TEXT_BOUNDS.path || !path.startsWith('/')) return false;
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(path) || /\/\.{0,2}(\/|$)/.test(path)) return false;
  if (!/^[0-9a-f]{64}$/i.test(sound.checksum) || !Number.isSafeInteger(sound.id)) return false;
  return path.slice(path.lastIndexOf('/') + 1) === `${sound.id}-${sound.checksum}.audio`;
}

// A sound read back from the stored record: the server's fields as above, and its cached path when it has the
// cache's form.
export function cleanStoredSound(raw: Json): Sound {
  const sound = cleanSound(raw);
  if (isCachePath(sound, raw.localPath)) sound.localPath = raw.localPath;
  return sound;
}

// An answer without the record or list it must hold fails like an answer that cannot be read, with no text of
// its own: the member reads the French text of the action that failed (the caller's fallback, as for any failure
// without a message), the console says what was missing.
export class MalformedAnswer extends Error {
  readonly missing: string;
  constructor(missing: string) {
    super('');
    this.name = 'MalformedAnswer';
    this.missing = missing;
    console.warn(`The server's answer holds no ${missing}.`);
  }
}

function list<T>(value: unknown, what: string, clean: (x: unknown) => T): T[] {
  if (!Array.isArray(value)) throw new MalformedAnswer(what);
  return value.map(clean);
}

export function cleanLibrary(answer: unknown): { sounds: Sound[]; categories: Category[] } {
  const a = isRecord(answer) ? answer : {};
  return {
    sounds: list(a.sounds, 'list of sounds', cleanSound).filter((s) => isRecord(s)),
    categories: Array.isArray(a.categories) ? a.categories.filter(isRecord).map(cleanCategory) : [],
  };
}

export function cleanDelta(answer: unknown): SyncDelta {
  const a = isRecord(answer) ? answer : {};
  const cursor = typeof a.cursor === 'number' ? String(a.cursor) : a.cursor;
  if (typeof cursor !== 'string' || cursor.length > TEXT_BOUNDS.cursor) throw new MalformedAnswer('sync cursor');
  return {
    sounds: list(a.sounds, 'list of sounds', cleanSound),
    deletedSoundIds: Array.isArray(a.deletedSoundIds) ? a.deletedSoundIds.filter((id) => typeof id === 'number') : [],
    categories: Array.isArray(a.categories) ? a.categories.filter(isRecord).map(cleanCategory) : [],
    cursor,
  };
}

// The `sound` of a `{sound}` answer, the `user` of a `{user}` one, the `users` of the accounts list.
export function soundOf(answer: unknown): Sound {
  if (!isRecord(answer) || !isRecord(answer.sound)) throw new MalformedAnswer('sound');
  return cleanSound(answer.sound);
}

export function userOf(answer: unknown): User {
  if (!isRecord(answer) || !isRecord(answer.user)) throw new MalformedAnswer('member');
  return cleanUser(answer.user);
}

export function usersOf(answer: unknown): User[] {
  return list(isRecord(answer) ? answer.users : undefined, 'list of members', cleanUser);
}
