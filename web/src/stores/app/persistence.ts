// The stored record "quillbarrow.preferences": which fields it holds, how a stored one is read back and how it
// is written; and, for a library too large for the web view's local storage, the library kept beside it in the
// native cache's database (services/library/storedLibrary.ts).
import type { PersistStorage, StorageValue } from 'zustand/middleware';
import { boundedText, cleanCategory, cleanStoredSound, cleanUser, TEXT_BOUNDS } from '../../services/api/records';
import type { LibraryChange, LibraryStore } from '../../services/library/storedLibrary';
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

// The form of the records this version writes, marked in them ("form"): a record of this form holds only what the
// rules below keep (its library came from the server's answers through services/api/records.ts, its paths from
// the native cache), so it is read back as it is. An older or foreign record is checked field by field, so it can
// never put a value of the wrong kind in the store. Raise it when the rules change.
export const RECORD_FORM = 1;

// Beside the form, a record whose library is kept in the native cache's database says so ("library").
const LIBRARY_ELSEWHERE = 'native';

// What the record read at start-up said of itself.
export interface StoredForm {
  // Written by this version: read back without checking it again.
  trusted: boolean;
  // Its library (sounds, categories, cursor) is in the library store, not in it.
  libraryElsewhere: boolean;
}

function idMap(value: unknown, trusted: boolean): Record<string, number[]> | undefined {
  if (!isRecord(value)) return undefined;
  if (trusted) return value as Record<string, number[]>;
  const out: Record<string, number[]> = {};
  for (const [key, ids] of Object.entries(value)) {
    if (Array.isArray(ids)) out[key] = ids.filter((id): id is number => typeof id === 'number');
  }
  return out;
}

const validUser = (v: unknown): User | null => (isRecord(v) && typeof v.id === 'number' ? cleanUser(v) : null);
const records = (v: unknown): Json[] | undefined =>
  Array.isArray(v) ? (v.filter((x) => isRecord(x) && typeof x.id === 'number') as Json[]) : undefined;

// The stored library's parts, read by the same rules wherever it was kept.
export const storedSounds = (v: unknown, trusted: boolean): Sound[] | undefined =>
  trusted ? (Array.isArray(v) ? (v as Sound[]) : undefined) : records(v)?.map(cleanStoredSound);
export const storedCategories = (v: unknown, trusted: boolean): Category[] | undefined =>
  trusted ? (Array.isArray(v) ? (v as Category[]) : undefined) : records(v)?.map(cleanCategory);
// A library stored without a usable cursor is asked for again whole.
export const storedCursor = (v: unknown): string =>
  typeof v === 'string' && v.length <= TEXT_BOUNDS.cursor ? v : '0';

// States read back with a cached path that the cache did not write (dropped): written back at once.
const cleanedStates = new WeakSet<object>();
export const cleanedOnLoad = (state: object): boolean => cleanedStates.has(state);

// The stored state laid over the initial one: preferences over the defaults, remote pages of exactly 20 slots,
// and a library stored without tracking counted as already seen by its member. Unless `trusted` (a record of
// this version's form), the library's records keep what the server's answers keep (services/api/records.ts),
// and a cached path only in the cache's own form.
export function mergeStoredState<S extends PersistedState>(saved: unknown, initial: S, trusted = false): S {
  const s: Json = isRecord(saved) ? saved : {};
  const user = 'user' in s ? (trusted ? (isRecord(s.user) ? (s.user as User) : null) : validUser(s.user)) : initial.user;
  const sounds = storedSounds(s.sounds, trusted) ?? initial.sounds;
  let known = idMap(s.knownSoundIdsByUser, trusted);
  if (!known) known = user ? { [String(user.id)]: ('sounds' in s ? sounds : []).map((x) => x.id) } : {};
  const merged = {
    ...initial,
    user,
    sounds,
    categories: storedCategories(s.categories, trusted) ?? initial.categories,
    syncCursor: storedCursor(s.syncCursor),
    preferences: mergePreferences(s.preferences),
    knownSoundIdsByUser: known,
    unseenSoundIdsByUser: idMap(s.unseenSoundIdsByUser, trusted) ?? {},
    lastUsername:
      typeof s.lastUsername === 'string' ? boundedText(s.lastUsername, TEXT_BOUNDS.label) : (user?.username ?? initial.lastUsername),
  };
  if (!trusted) {
    const raw = records(s.sounds);
    if (raw?.some((r, i) => r.localPath !== undefined && sounds[i].localPath === undefined)) cleanedStates.add(merged);
  }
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
  // What the record read at start-up said of itself (nothing read: neither).
  form(): StoredForm;
  // The state the store started from, once a stored record was read: it is not written back until it changes,
  // unless reading it `cleaned` something out of it.
  loaded(state: PersistedState, cleaned?: boolean): void;
  // The library store is being read (the record said the library is there): nothing is written there before.
  reading(read: Promise<unknown>): void;
  // The state once the library read from the library store is in it: what that store holds, not written back.
  // `size`: the characters of the text read. Without a library (none stored, or its read failed) the store is
  // left as it is until the page holds a library again.
  adopted(state: PersistedState | null, size?: number): void;
  // Settles once every write begun has ended (those of the library store take a round trip to native code).
  settled(): Promise<void>;
}

// Past this many characters (the web view's quota is 5 MB, counted one byte a character for the Latin-1 text the
// record is written as), a library is kept in the library store, when there is one, and the record without it.
export const LOCAL_LIBRARY_LIMIT = 4_500_000;

export interface RecordOptions {
  delayMs?: number;
  // Where a library too large for local storage goes (the native cache's database); none: the record is written
  // without it, as its quota allows.
  library?: LibraryStore | null;
}

// Smaller forms of a record the storage refused, in the order they are tried.
function withoutLibrary(state: PersistedState): PersistedState {
  return { ...state, sounds: [], categories: [], syncCursor: '0' };
}
function fallbackRecords(state: PersistedState): [string, PersistedState][] {
  const smaller = withoutLibrary(state);
  return [
    ['without the library', smaller],
    ['with the member and the preferences alone', { ...smaller, knownSoundIdsByUser: {}, unseenSoundIdsByUser: {} }],
  ];
}

export function storedRecords(storage: KeyValueStore, { delayMs = WRITE_DELAY_MS, library = null }: RecordOptions = {}): StoredRecords {
  // The persist layer writes after every change of the store, even one of a field that is not persisted (a
  // search keystroke, a toast): the record is written again only when one of its fields is another value, and
  // then after WRITE_DELAY_MS, once for all the changes made meanwhile.
  let written: PersistedState | null = null;
  let pending: { name: string; value: StorageValue<PersistedState> } | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let found = false;
  let form: StoredForm = { trusted: false, libraryElsewhere: false };
  let text = recordWriter();
  const unchanged = (state: PersistedState) =>
    written !== null && PERSISTED_KEYS.every((key) => state[key] === written![key]);

  // The library store: whether the library is kept there, what it holds, the writes to it (one at a time, each
  // of the latest state when its turn comes), and the size of an entry, to know when a library fits again.
  let elsewhere = false;
  let readPending = false; // its library is being read
  let holding = false; // its library could not be read: left alone until the page holds a library again
  let entryChars = 600;
  const mirror = libraryMirror();
  let queue: Promise<unknown> = Promise.resolve();
  let lastRecord: string | null = null;
  // Counts the moves of the library between the record and the library store: a write begun before a move
  // leaves the record alone after it (the record written since is the newer).
  let moves = 0;
  const enqueue = (job: () => Promise<void>) => {
    const next = queue.then(job, job);
    queue = next.catch(() => undefined);
  };

  // Writes the record in local storage; refused, in its smaller forms. `marks` are laid beside the state.
  function writeRecord(name: string, value: StorageValue<PersistedState>, marks: Json, fallbacks: [string, PersistedState][]) {
    let record: string;
    try {
      record = text({ ...value, form: RECORD_FORM, ...marks });
    } catch (error) {
      console.warn('The preferences could not be saved:', error);
      return true;
    }
    if (storage.setItem(name, record) !== false) return true;
    for (const [what, state] of fallbacks) {
      if (storage.setItem(name, latin1Json({ ...value, state, form: RECORD_FORM, ...marks })) !== false) {
        console.warn(`The stored record (${record.length} characters) was refused; it was written ${what}.`);
        return true;
      }
    }
    console.warn(`The stored record (${record.length} characters) was refused, even without the library.`);
    return false;
  }

  // The library goes to the library store and the record without it, once that write has ended (the library
  // the record held before stays until then).
  function writeElsewhere(name: string) {
    const at = moves;
    enqueue(async () => {
      const state = written;
      if (!state || !library || at !== moves) return;
      if (holding && state.sounds.length > 0) holding = false;
      const change = holding ? null : mirror.diff(state);
      if (change) {
        try {
          await library.write(change);
          mirror.commit(state);
        } catch (error) {
          console.warn('The library could not be stored:', error);
          mirror.forget();
        }
      }
      const record = latin1Json({ state: withoutLibrary(state), version: 0, form: RECORD_FORM, library: LIBRARY_ELSEWHERE });
      if (record === lastRecord || at !== moves) return;
      if (storage.setItem(name, record) !== false) lastRecord = record;
      else writeRecord(name, { state: withoutLibrary(state), version: 0 }, { library: LIBRARY_ELSEWHERE }, fallbackRecords(state).slice(1));
    });
  }

  function goElsewhere(state: PersistedState, chars: number) {
    elsewhere = true;
    moves += 1;
    entryChars = Math.max(1, chars / Math.max(1, state.sounds.length));
    mirror.forget();
    lastRecord = null;
    text = recordWriter(); // the library's texts are not needed any more
    console.warn(`The library (${state.sounds.length} sounds, about ${Math.round(chars)} characters) is kept beside the stored record.`);
  }

  function flush() {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (!pending) return;
    const { name, value } = pending;
    pending = null;
    const state = value.state;
    // Kept there while it is being read, while what it holds could not be read, and until the library is well
    // under the limit again.
    if (library && elsewhere && (readPending || holding || state.sounds.length * entryChars >= LOCAL_LIBRARY_LIMIT / 2)) {
      writeElsewhere(name);
      return;
    }
    if (library && !elsewhere) {
      const chars = text.libraryChars(state.sounds);
      if (chars > LOCAL_LIBRARY_LIMIT) {
        goElsewhere(state, chars);
        writeElsewhere(name);
        return;
      }
    }
    // The record whole, in local storage.
    let record: string;
    try {
      record = text({ ...value, form: RECORD_FORM });
    } catch (error) {
      console.warn('The preferences could not be saved:', error);
      return;
    }
    if (storage.setItem(name, record) !== false) {
      if (elsewhere) {
        // Small again: the library store is emptied, once the record holds the library.
        elsewhere = false;
        moves += 1;
        mirror.forget();
        enqueue(() => library!.write({ reset: true, entries: [] }).catch((error) => console.warn('The library store could not be emptied:', error)));
      }
      return;
    }
    // Refused (the web view's quota). The library goes to the library store when there is one; otherwise the
    // member's settings must survive a restart all the same: the library goes first (it comes back from the
    // server, its files from the cache: the cursor starts over), then everything but the member and the
    // preferences.
    if (library) {
      if (!elsewhere) goElsewhere(state, record.length);
      writeElsewhere(name);
      return;
    }
    writeRecord(name, value, {}, fallbackRecords(state));
  }

  if (typeof window !== 'undefined') {
    for (const event of LEAVING_EVENTS) window.addEventListener(event, flush);
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') flush();
    });
    // The application waits for the writes to the library store before it ends.
    if (library) (window as { __QB_BEFORE_EXIT__?: () => Promise<void> }).__QB_BEFORE_EXIT__ = () => settled();
  }

  async function settled(): Promise<void> {
    flush();
    await queue;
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
      form = { trusted: value.form === RECORD_FORM, libraryElsewhere: value.library === LIBRARY_ELSEWHERE };
      return value as unknown as StorageValue<PersistedState>;
    },
    form: () => form,
    loaded(state, cleaned = false) {
      if (!found || written !== null) return;
      written = persistedSubset(state);
      elsewhere = form.libraryElsewhere && library !== null;
      if (cleaned) {
        pending = { name: STORAGE_KEYS.preferences, value: { state: written, version: 0 } };
        flush();
      }
    },
    reading(read) {
      readPending = true;
      queue = queue.then(() => read).catch(() => undefined);
    },
    adopted(state, size = 0) {
      readPending = false;
      if (!state) {
        holding = true;
        return;
      }
      mirror.commit(state);
      if (state.sounds.length > 0) entryChars = Math.max(1, size / state.sounds.length);
      written = state;
    },
    settled,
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

// Whether two values read from JSON hold the same.
function sameValue(a: unknown, b: unknown, depth = 0): boolean {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || depth > 16) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && sameValue((a as Json)[key], (b as Json)[key], depth + 1));
}

// What the library store holds, as far as this page knows: the entry of each id (the object last written for
// it), the order and the rest. Unknown at first, and after a failed write: the next write then replaces it whole.
function libraryMirror() {
  let rows: Map<number, unknown> | null = null;
  let order: number[] = [];
  let categories: unknown = null;
  let cursor: string | null = null;
  const ids = (sounds: Sound[]) => {
    const out: number[] = [];
    for (const s of sounds) if (isRecord(s) && Number.isSafeInteger(s.id)) out.push(s.id);
    return out;
  };
  return {
    forget() {
      rows = null;
    },
    // What to write for `state` to be stored, or null when it is already.
    diff(state: PersistedState): LibraryChange | null {
      const reset = rows === null;
      const entries: [number, string][] = [];
      const seen = new Set<number>();
      for (const s of state.sounds) {
        if (!isRecord(s) || !Number.isSafeInteger(s.id) || seen.has(s.id)) continue;
        seen.add(s.id);
        const stored = reset ? undefined : rows!.get(s.id);
        if (stored === s) continue;
        // A full load answers every sound anew: one that holds what is stored is not written again.
        if (stored !== undefined && sameValue(stored, s)) rows!.set(s.id, s);
        else entries.push([s.id, JSON.stringify(s)]);
      }
      const list = ids(state.sounds);
      const reordered = reset || list.length !== order.length || list.some((id, i) => id !== order[i]);
      const restChanged = reset || state.categories !== categories || state.syncCursor !== cursor;
      if (!reordered && !restChanged && entries.length === 0) return null;
      return {
        reset,
        entries,
        order: reordered ? list : undefined,
        rest: restChanged ? { categories: state.categories, syncCursor: state.syncCursor, form: RECORD_FORM } : undefined,
      };
    },
    // `state` is what the library store holds now.
    commit(state: PersistedState) {
      rows = new Map();
      for (const s of state.sounds) if (isRecord(s) && Number.isSafeInteger(s.id) && !rows.has(s.id)) rows.set(s.id, s);
      order = ids(state.sounds);
      categories = state.categories;
      cursor = state.syncCursor;
    },
  };
}

// Writes records as latin1Json does, the text of each library entry kept from one write to the next: entries
// are replaced, never changed in place, so only the entries changed since the last write are escaped again.
// With 5,000 sounds this leaves the joining of their texts instead of escaping the whole library.
export interface RecordWriter {
  (value: StorageValue<PersistedState> & Json): string;
  // The characters the entries of `sounds` take in the record (their texts kept for the next write).
  libraryChars(sounds: unknown[]): number;
}

export function recordWriter(): RecordWriter {
  const texts = new WeakMap<object, string>();
  const entry = (item: unknown) => {
    if (typeof item !== 'object' || item === null) return latin1Json([item]).slice(1, -1);
    let t = texts.get(item);
    if (t === undefined) {
      t = latin1Json(item);
      texts.set(item, t);
    }
    return t;
  };
  const write = (value: StorageValue<PersistedState> & Json) => {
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
  return Object.assign(write, {
    libraryChars: (sounds: unknown[]) => sounds.reduce<number>((n, item) => n + entry(item).length + 1, 0),
  });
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
