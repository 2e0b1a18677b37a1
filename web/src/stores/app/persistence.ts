// The stored record "quillbarrow.preferences": which fields it holds, how a stored one is read back and how it
// is written.
import type { PersistStorage, StorageValue } from 'zustand/middleware';
import { boundedText, cleanCategory, cleanStoredSound, cleanUser, TEXT_BOUNDS } from '../../services/api/records';
import { STORAGE_KEYS, type KeyValueStore } from '../../services/storage';
import type { Category, Preferences, Sound, User } from '../../types';
import { isRecord, mergePreferences } from './preferences';

export interface PersistedState {
  user: User | null;
  preferences: Preferences;
  sounds: Sound[];
  categories: Category[];
  syncCursor: string;
  knownSoundIdsByUser: Record<string, number[]>;
  unseenSoundIdsByUser: Record<string, number[]>;
  // The user name of the last member signed in here, offered by the sign-in form (never the password).
  lastUsername: string;
}

export const PERSISTED_KEYS = [
  'user',
  'preferences',
  'sounds',
  'categories',
  'syncCursor',
  'knownSoundIdsByUser',
  'unseenSoundIdsByUser',
  'lastUsername',
] as const satisfies readonly (keyof PersistedState)[];

type Json = Record<string, unknown>;

// Whatever is found is checked field by field, so an old, foreign or damaged record can never put a value of
// the wrong kind in the store.
function idMap(value: unknown): Record<string, number[]> | undefined {
  if (!isRecord(value)) return undefined;
  const out: Record<string, number[]> = {};
  for (const [key, ids] of Object.entries(value)) {
    if (Array.isArray(ids)) out[key] = ids.filter((id): id is number => typeof id === 'number');
  }
  return out;
}

const validUser = (v: unknown): User | null => (isRecord(v) && typeof v.id === 'number' ? cleanUser(v) : null);
const records = (v: unknown): Json[] | undefined =>
  Array.isArray(v) ? (v.filter((x) => isRecord(x) && typeof x.id === 'number') as Json[]) : undefined;

// States read back with a cached path that the cache did not write (dropped): written back at once.
const cleanedStates = new WeakSet<object>();
export const cleanedOnLoad = (state: object): boolean => cleanedStates.has(state);

// The stored state laid over the initial one: preferences over the defaults, remote pages of exactly 20 slots,
// and a library stored without tracking counted as already seen by its member. The library's records keep what
// the server's answers keep (services/api/records.ts), and a cached path only in the cache's own form.
export function mergeStoredState<S extends PersistedState>(saved: unknown, initial: S): S {
  const s: Json = isRecord(saved) ? saved : {};
  const user = 'user' in s ? validUser(s.user) : initial.user;
  const storedSounds = records(s.sounds);
  const sounds = storedSounds?.map(cleanStoredSound) ?? initial.sounds;
  let known = idMap(s.knownSoundIdsByUser);
  if (!known) known = user ? { [String(user.id)]: ('sounds' in s ? sounds : []).map((x) => x.id) } : {};
  const cursor = typeof s.syncCursor === 'string' && s.syncCursor.length <= TEXT_BOUNDS.cursor ? s.syncCursor : null;
  const merged = {
    ...initial,
    user,
    sounds,
    categories: records(s.categories)?.map(cleanCategory) ?? initial.categories,
    // A library stored without a usable cursor is asked for again whole.
    syncCursor: cursor ?? '0',
    preferences: mergePreferences(s.preferences),
    knownSoundIdsByUser: known,
    unseenSoundIdsByUser: idMap(s.unseenSoundIdsByUser) ?? {},
    lastUsername:
      typeof s.lastUsername === 'string' ? boundedText(s.lastUsername, TEXT_BOUNDS.label) : (user?.username ?? initial.lastUsername),
  };
  if (storedSounds?.some((raw, i) => raw.localPath !== undefined && sounds[i].localPath === undefined)) cleanedStates.add(merged);
  return merged;
}

export function persistedSubset(state: PersistedState): PersistedState {
  const out = {} as Json;
  for (const key of PERSISTED_KEYS) out[key] = state[key];
  return out as unknown as PersistedState;
}

// How long a change waits before the record is written, so that a burst of changes (a library being cached, a
// slider dragged) is written once and no write runs inside the interaction that made the change.
export const WRITE_DELAY_MS = 250;

// Page events after which nothing may still wait to be written: the page goes away or out of sight (a window
// hidden to the tray, closed or reloaded).
const LEAVING_EVENTS = ['pagehide', 'beforeunload', 'freeze'] as const;

export interface StoredRecords extends PersistStorage<PersistedState> {
  // The state the store started from, once a stored record was read: it is not written back until it changes,
  // unless reading it `cleaned` something out of it.
  loaded(state: PersistedState, cleaned?: boolean): void;
}

// Smaller forms of a record the storage refused, in the order they are tried.
function fallbackRecords(state: PersistedState): [string, PersistedState][] {
  const withoutLibrary = { ...state, sounds: [], categories: [], syncCursor: '0' };
  return [
    ['without the library', withoutLibrary],
    ['with the member and the preferences alone', { ...withoutLibrary, knownSoundIdsByUser: {}, unseenSoundIdsByUser: {} }],
  ];
}

export function storedRecords(storage: KeyValueStore, delayMs = WRITE_DELAY_MS): StoredRecords {
  // The persist layer writes after every change of the store, even one of a field that is not persisted (a
  // search keystroke, a toast): the record is written again only when one of its fields is another value, and
  // then after WRITE_DELAY_MS, once for all the changes made meanwhile.
  let written: PersistedState | null = null;
  let pending: { name: string; value: StorageValue<PersistedState> } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let found = false;
  const text = recordWriter();
  const unchanged = (state: PersistedState) =>
    written !== null && PERSISTED_KEYS.every((key) => state[key] === written![key]);

  function flush() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!pending) return;
    const { name, value } = pending;
    pending = null;
    let record: string;
    try {
      record = text(value);
    } catch (error) {
      console.warn('The preferences could not be saved:', error);
      return;
    }
    if (storage.setItem(name, record) !== false) return;
    // Refused (the web view's quota): the member's settings must survive a restart all the same. The library
    // goes first (it comes back from the server, its files from the cache: the cursor starts over), then
    // everything but the member and the preferences.
    for (const [what, state] of fallbackRecords(value.state)) {
      const smaller = latin1Json({ ...value, state });
      if (storage.setItem(name, smaller) !== false) {
        console.warn(`The stored record (${record.length} characters) was refused; it was written ${what}.`);
        return;
      }
    }
    console.warn(`The stored record (${record.length} characters) was refused, even without the library.`);
  }

  if (typeof window !== 'undefined') {
    for (const event of LEAVING_EVENTS) window.addEventListener(event, flush);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flush();
    });
  }

  return {
    getItem(name) {
      flush();
      const raw = storage.getItem(name);
      if (raw === null) return null;
      let value: unknown;
      try {
        value = JSON.parse(raw);
      } catch {
        console.warn('Stored preferences are not valid JSON; starting from the defaults.');
        return null;
      }
      if (!isRecord(value)) return null;
      if (value.version !== 0) {
        console.warn(`Stored preferences have version ${String(value.version)}; they are ignored.`);
        return null;
      }
      found = true;
      return value as unknown as StorageValue<PersistedState>;
    },
    loaded(state, cleaned = false) {
      if (!found || written !== null) return;
      written = persistedSubset(state);
      if (cleaned) {
        pending = { name: STORAGE_KEYS.preferences, value: { state: written, version: 0 } };
        flush();
      }
    },
    setItem(name, value) {
      if (unchanged(value.state)) return;
      written = value.state;
      pending = { name, value };
      if (timer === null) timer = setTimeout(flush, delayMs);
    },
    removeItem(name) {
      if (timer !== null) clearTimeout(timer);
      timer = null;
      pending = null;
      written = null;
      storage.removeItem(name);
    },
  };
}

// Writes records as latin1Json does, the text of each library entry kept from one write to the next: entries
// are replaced, never changed in place, so only the entries changed since the last write are escaped again.
// With 5,000 sounds this leaves the joining of their texts instead of escaping the whole library.
export function recordWriter(): (value: StorageValue<PersistedState>) => string {
  let texts = new WeakMap<object, string>();
  const entry = (item: unknown) => {
    if (typeof item !== 'object' || item === null) return latin1Json([item]).slice(1, -1);
    let t = texts.get(item);
    if (t === undefined) {
      t = latin1Json(item);
      texts.set(item, t);
    }
    return t;
  };
  return (value) => {
    if (!isRecord(value) || !isRecord(value.state) || !Array.isArray(value.state.sounds)) return latin1Json(value);
    const fields: string[] = [];
    for (const [key, field] of Object.entries(value.state)) {
      if (field === undefined || typeof field === 'function') continue;
      const json = key === 'sounds' ? `[${(field as unknown[]).map(entry).join(',')}]` : latin1Json(field);
      fields.push(`${latin1Json(key)}:${json}`);
    }
    const rest = Object.entries(value)
      .filter(([key, field]) => key !== 'state' && field !== undefined && typeof field !== 'function')
      .map(([key, field]) => `,${latin1Json(key)}:${latin1Json(field)}`);
    return `{"state":{${fields.join(',')}}${rest.join('')}}`;
  };
}

// The web view counts a stored value at two bytes a character unless the string is held one byte a character,
// which it is only when built from Latin-1 characters alone; a library's names (accents beyond Latin-1, emoji)
// would make the whole record such a two-byte value, over the 5 MB quota with a few thousand sounds. Every
// character beyond Latin-1 is written as a JSON \uXXXX escape instead (JSON.parse reads back the same text), and
// the result is decoded anew from its bytes: a string cut from a two-byte one would stay two-byte. The C1
// controls (U+0080 to U+009F) are escaped too, so that the single-byte decoder, which maps those bytes elsewhere,
// reads every byte as the character of the same code.
const singleByte = new TextDecoder('windows-1252');
const HEX = '0123456789abcdef';

export function latin1Json(value: unknown): string {
  const json = JSON.stringify(value);
  // One pass over the text into bytes, with room to grow for the escapes.
  let bytes = new Uint8Array(json.length + 1024);
  let n = 0;
  for (let i = 0; i < json.length; i++) {
    const code = json.charCodeAt(i);
    if (n + 6 > bytes.length) {
      const grown = new Uint8Array(bytes.length * 2);
      grown.set(bytes);
      bytes = grown;
    }
    if (code < 0x80 || (code >= 0xa0 && code < 0x100)) {
      bytes[n++] = code;
    } else {
      bytes[n++] = 0x5c; // \
      bytes[n++] = 0x75; // u
      bytes[n++] = HEX.charCodeAt(code >> 12);
      bytes[n++] = HEX.charCodeAt((code >> 8) & 15);
      bytes[n++] = HEX.charCodeAt((code >> 4) & 15);
      bytes[n++] = HEX.charCodeAt(code & 15);
    }
  }
  return singleByte.decode(bytes.subarray(0, n));
}
