// What the page keeps of the records the server sends: the fields it reads, each of its kind and each text
// bounded. Anything else the server adds is dropped where it arrives, so that it is never stored (a path of the
// member's disk in `localPath`: where a file lies is the native cache's to say; a field of megabytes that would
// push the stored record past the web view's quota). The same rules check the stored record when it is read.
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

export function cleanCategory(raw: unknown): Category {
  const c = isRecord(raw) ? raw : {};
  return {
    id: c.id as number,
    name: text(c.name, TEXT_BOUNDS.label),
    color: text(c.color, TEXT_BOUNDS.short),
    icon: text(c.icon, TEXT_BOUNDS.short),
  };
}

export function cleanUser(raw: unknown): User {
  const u = isRecord(raw) ? raw : {};
  return {
    id: u.id as number,
    username: text(u.username, TEXT_BOUNDS.label),
    displayName: text(u.displayName, TEXT_BOUNDS.label),
    role: u.role === 'admin' ? 'admin' : 'user',
    active: u.active !== false,
  };
}

// A sound as the page keeps it. `id` is left as it came: the native cache refuses a delta whose ids are not
// integers, and the stored record keeps only sounds with a numeric id. A value that is not a record is left as
// it is for the same reason. Never carries `localPath`.
export function cleanSound(raw: unknown): Sound {
  if (!isRecord(raw)) return raw as Sound;
  const category = isRecord(raw.category)
    ? {
        name: text(raw.category.name, TEXT_BOUNDS.label),
        color: text(raw.category.color, TEXT_BOUNDS.short),
        icon: text(raw.category.icon, TEXT_BOUNDS.short),
      }
    : null;
  const author = isRecord(raw.uploadedBy) ? raw.uploadedBy : {};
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
    uploadedBy: { id: finite(author.id, 0), displayName: text(author.displayName, TEXT_BOUNDS.label) },
    favorite: raw.favorite === true,
    hasCover: raw.hasCover === true,
    createdAt: text(raw.createdAt, TEXT_BOUNDS.short),
    updatedAt: text(raw.updatedAt, TEXT_BOUNDS.short),
  };
  const shortcut = optionalText(raw.shortcut, TEXT_BOUNDS.short);
  if (shortcut !== undefined) sound.shortcut = shortcut;
  const lastPlayedAt = optionalText(raw.lastPlayedAt, TEXT_BOUNDS.short);
  if (lastPlayedAt !== undefined) sound.lastPlayedAt = lastPlayedAt;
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

// An answer without the record or list it must hold fails like an answer that cannot be read.
export class MalformedAnswer extends Error {
  constructor(what: string) {
    super(`the server's answer holds no ${what}`);
    this.name = 'MalformedAnswer';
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

// The `sound` of a `{sound}` answer, the `user` of a `{user}` one.
export function soundOf(answer: unknown): Sound {
  if (!isRecord(answer) || !isRecord(answer.sound)) throw new MalformedAnswer('sound');
  return cleanSound(answer.sound);
}

export function userOf(answer: unknown): User {
  if (!isRecord(answer) || !isRecord(answer.user)) throw new MalformedAnswer('member');
  return cleanUser(answer.user);
}
