import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLibraryCache } from '../services/sync/sync';
import type { KeyValueStore } from '../services/storage';
import { fakeServer, json, memoryStorage, type Handler } from '../test/fakeHttp';
import { installBridge } from '../test/fakeBridge';
import { cachedPath, member, sound } from '../test/fixtures';
import type { StorageValue } from 'zustand/middleware';
import { createAppStore, defaults, latin1Json, mergeStoredState, PERSISTED_KEYS, type AppState, type PersistedState } from './appStore';
import type { LibraryStore } from '../services/library/storedLibrary';
import { memoryLibraryStore } from '../test/memoryLibraryStore';
import { LOCAL_LIBRARY_LIMIT, RECORD_FORM, recordWriter, WRITE_DELAY_MS } from './app/persistence';

const KEY = 'quillbarrow.preferences';

function makeStore(routes: Record<string, Handler> = {}, stored: Record<string, string> = {}, storage?: KeyValueStore, libraryStore?: LibraryStore) {
  const store = storage ?? memoryStorage(stored);
  const server = fakeServer(routes, store);
  const audio = { configure: vi.fn(), play: vi.fn(async () => 0), stopAll: vi.fn(async () => {}), stopSound: vi.fn(async () => {}) };
  const useStore = createAppStore({ api: server.api, audio, library: createLibraryCache(server.api), storage: store, libraryStore });
  return { useStore, server, storage: store, audio, get: () => useStore.getState() };
}

// The page going away: whatever waits to be written is written.
const leavePage = () => window.dispatchEvent(new Event('pagehide'));

const saved = (state: object, version = 0, marks: object = {}) => ({ [KEY]: JSON.stringify({ state, version, ...marks }) });
// What the application does before it ends: the page writes what waits and settles the writes under way.
const beforeExit = () => (window as unknown as { __QB_BEFORE_EXIT__: () => Promise<void> }).__QB_BEFORE_EXIT__();

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('persisted record', () => {
  it('holds exactly the persisted keys, written again after any change', () => {
    const { get, storage } = makeStore();
    get().setQuery('cri');
    get().toast('coucou');
    leavePage();
    const written = JSON.parse(storage.getItem(KEY)!);
    expect(written.version).toBe(0);
    expect(Object.keys(written.state).sort()).toEqual([...PERSISTED_KEYS].sort());
    expect(written.state.preferences).toEqual(defaults);
  });

  it('is written once for a burst of changes, after a delay, and only when a persisted field changed', () => {
    vi.useFakeTimers();
    const { get, storage } = makeStore();
    const writes = vi.spyOn(storage, 'setItem');
    const recordWrites = () => writes.mock.calls.filter(([k]) => k === KEY).length;
    get().setQuery('c');
    get().setQuery('cr');
    get().toast('coucou');
    expect(recordWrites()).toBe(0); // nothing written inside the change itself
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(recordWrites()).toBe(1);
    get().setQuery('cri');
    vi.advanceTimersByTime(WRITE_DELAY_MS * 4);
    expect(recordWrites()).toBe(1); // a keystroke changes nothing stored
    get().setPreferences({ theme: 'pink' });
    get().setPreferences({ cardSize: 200 });
    vi.advanceTimersByTime(WRITE_DELAY_MS);
    expect(recordWrites()).toBe(2);
    expect(JSON.parse(storage.getItem(KEY)!).state.preferences).toMatchObject({ theme: 'pink', cardSize: 200 });
  });

  it('is not written back at start-up from the record it was read from, only once that changes', () => {
    const { get, storage } = makeStore({}, saved({ user: member, sounds: [sound(1)], preferences: { onboarded: true } }));
    const writes = vi.spyOn(storage, 'setItem');
    get().setQuery('c');
    get().setPage('settings');
    leavePage();
    expect(writes).not.toHaveBeenCalled();
    get().markNewSoundsSeen();
    leavePage();
    expect(writes).toHaveBeenCalledTimes(1);
    expect(JSON.parse(storage.getItem(KEY)!).state.unseenSoundIdsByUser).toEqual({ '1': [] });
  });

  it.each<[string, () => void]>([
    ['pagehide', () => window.dispatchEvent(new Event('pagehide'))],
    ['beforeunload', () => window.dispatchEvent(new Event('beforeunload'))],
    ['the page hidden', () => {
      const visibility = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      document.dispatchEvent(new Event('visibilitychange'));
      visibility.mockRestore();
    }],
  ])('writes a waiting change at once on %s', (_label, leave) => {
    vi.useFakeTimers();
    const { get, storage } = makeStore();
    get().setPreferences({ theme: 'light' });
    expect(storage.getItem(KEY)).toBeNull();
    leave();
    expect(JSON.parse(storage.getItem(KEY)!).state.preferences.theme).toBe('light');
  });

  it.each<[string, unknown]>([
    ['no library', { state: { user: null, preferences: defaults, syncCursor: '0' }, version: 0 }],
    ['names beyond Latin-1, controls, quotes', {
      state: {
        user: member,
        sounds: [{ ...sound(1), name: '🎺 Trompette Œ "x" \\ \u0085' }, { ...sound(2), name: 'Éléphant ÿ', localPath: undefined }, null],
        categories: [{ id: 1, name: 'Ωμέγα' }],
        syncCursor: '5',
        knownSoundIdsByUser: { '1': [1, 2] },
      },
      version: 0,
    }],
  ])('keeps the text of unchanged entries from write to write, the same text as escaping the whole record: %s', (_label, value) => {
    const write = recordWriter();
    const record = value as StorageValue<PersistedState>;
    expect(write(record)).toBe(latin1Json(record));
    // The same entries again, one of them replaced.
    const sounds = (record.state.sounds ?? []).map((s, i) => (i === 0 && s ? { ...s, name: `${s.name} ✓` } : s));
    const next = { ...record, state: { ...record.state, sounds } };
    expect(write(next)).toBe(latin1Json(next));
    expect(JSON.parse(write(next))).toEqual(JSON.parse(JSON.stringify(next)));
  });

  const initial = () => makeStore().get();
  it.each<[string, unknown, (s: AppState) => void]>([
    ['nothing stored', undefined, (s) => {
      expect(s.preferences).toEqual(defaults);
      expect(s.preferences.remotePages).toEqual([{ id: 'page-1', name: 'Page 1', slots: Array(20).fill(null) }]);
      expect(s.syncCursor).toBe('0');
      expect(s.user).toBeNull();
      expect(s.knownSoundIdsByUser).toEqual({});
    }],
    ['an older record without the preview device', { preferences: { theme: 'pink', cardSize: 200 } }, (s) => {
      expect(s.preferences.remotePreviewDevice).toBe('phone');
      expect(s.preferences.theme).toBe('pink');
      expect(s.preferences.cardSize).toBe(200);
    }],
    ['remote pages of 12 and 25 slots', {
      preferences: { remotePages: [
        { id: 'a', name: 'A', slots: Array.from({ length: 12 }, (_, i) => i + 1) },
        { id: 'b', name: 'B', slots: Array.from({ length: 25 }, (_, i) => i + 100) },
      ] },
    }, (s) => {
      const [a, b] = s.preferences.remotePages;
      expect(a.slots).toEqual([...Array.from({ length: 12 }, (_, i) => i + 1), ...Array(8).fill(null)]);
      expect(b.slots).toEqual(Array.from({ length: 20 }, (_, i) => i + 100));
    }],
    ['a library stored before tracking counts as seen', { user: member, sounds: [sound(4), sound(5)] }, (s) => {
      expect(s.knownSoundIdsByUser).toEqual({ '1': [4, 5] });
      expect(s.unseenSoundIdsByUser).toEqual({});
    }],
    ['wrong types fall back field by field', {
      user: 'zoe',
      sounds: { 0: sound(1) },
      categories: [null, { id: 3, name: 'Fun', color: '#fff', icon: '♪' }],
      syncCursor: 12,
      knownSoundIdsByUser: { '1': [1, 'x', 2], '2': 'nope' },
      preferences: { theme: 'neon', cardSize: 'big', animations: 'yes', soundboardVolume: 80, remotePages: 'x', stopShortcut: null, future: { a: 1 } },
    }, (s) => {
      expect(s.user).toBeNull();
      expect(s.sounds).toEqual([]);
      expect(s.categories).toEqual([{ id: 3, name: 'Fun', color: '#fff', icon: '♪' }]);
      expect(s.syncCursor).toBe('0');
      expect(s.knownSoundIdsByUser).toEqual({ '1': [1, 2] });
      expect(s.preferences).toMatchObject({ theme: 'dark', cardSize: 160, animations: true, soundboardVolume: 80, stopShortcut: 'NUMPAD0' });
      expect(s.preferences.remotePages).toEqual(defaults.remotePages);
      expect((s.preferences as unknown as Record<string, unknown>).future).toEqual({ a: 1 });
    }],
    ['a record that is not an object', 'garbage', (s) => expect(s.preferences).toEqual(defaults)],
  ])('merge: %s', (_label, record, check) => {
    check(mergeStoredState(record, initial()));
  });

  it.each<[string, Record<string, string>]>([
    ['corrupt JSON', { [KEY]: '{"state": {"user"' }],
    ['another version', saved({ user: member, preferences: { theme: 'light' } }, 3)],
    ['a bare value', { [KEY]: '42' }],
  ])('loading ignores %s', (_label, stored) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { get } = makeStore({}, stored);
    expect(get().user).toBeNull();
    expect(get().preferences).toEqual(defaults);
    expect(get().loading).toBe(true);
  });

  it('loads a stored member and library before the first render', () => {
    const { get } = makeStore({}, saved({ user: member, sounds: [sound(1)], syncCursor: '17', preferences: { onboarded: true } }));
    expect(get()).toMatchObject({ user: member, syncCursor: '17', loading: true });
    expect(get().sounds.map((s) => s.id)).toEqual([1]);
    expect(get().preferences.onboarded).toBe(true);
  });

  it('keeps working when the storage throws on every call, saying so on the console', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const broken: KeyValueStore = {
      getItem: () => { throw new Error('SecurityError'); },
      setItem: () => { throw new DOMException('QuotaExceededError'); },
      removeItem: () => { throw new Error('SecurityError'); },
    };
    const { safeStorage } = await import('../services/storage');
    const getItem = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(broken.getItem);
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(broken.setItem);
    const removeItem = vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(broken.removeItem);
    const { get } = makeStore({ 'POST /auth/login': () => json(200, { token: 't', user: member }), 'GET /sounds': () => json(200, { sounds: [sound(1)], categories: [] }) }, {}, safeStorage);
    get().setPreferences({ theme: 'light' });
    get().toast('ok');
    await get().login('zoe', 'secret');
    leavePage();
    expect(get().user).toEqual(member);
    expect(get().preferences.theme).toBe('light');
    expect(get().sounds).toHaveLength(1);
    expect(getItem).toHaveBeenCalled();
    expect(setItem).toHaveBeenCalled();
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('Local storage refused "quillbarrow.preferences"'));
    removeItem.mockRestore();
  });

  it.each<[string, unknown]>([
    ['emoji (a surrogate pair)', 'Cri 🦆 du canard'],
    ['Latin-1 accents, kept as they are', 'Éléphant à Noël ÿ'],
    ['accents beyond Latin-1 and other scripts', 'Œuvre ŝ Ωμέγα 日本 \u0100\uffff'],
    ['quotes and backslashes next to escaped characters', 'a"b\\c\\Ω\\\\🦆"\\u0041'],
    ['lone surrogates', '\ud83d fin \ude00 \udfff\ud800'],
    ['control characters', 'tab\tline\n\u0000\u001f\u007f\u0085'],
    ['a whole record', { state: { sounds: [{ id: 1, name: '🎺 Trompette', localPath: '/tmp/a/1-ab.audio' }] }, version: 0 }],
  ])('writes %s as Latin-1 text that parses back to the same value', (_label, value) => {
    const text = latin1Json(value);
    expect(text).toMatch(/^[\u0000-\u00ff]*$/);
    expect(JSON.parse(text)).toEqual(value);
  });

  it('stores a library with non-Latin-1 names within a quota counted as the web view does', () => {
    // Two bytes a character for a value holding any character beyond Latin-1, one otherwise.
    const sounds = Array.from({ length: 150 }, (_, i) => ({ ...sound(i + 1), name: `Son 🎵 n° ${i}`, localPath: cachedPath(i + 1) }));
    const plain = JSON.stringify({ state: { sounds } }).length;
    const QUOTA = Math.round(plain * 1.9);
    const inner = memoryStorage({});
    const quota: KeyValueStore = {
      ...inner,
      setItem(key, value) {
        const wide = /[^\u0000-\u00ff]/.test(key + value);
        if ((key.length + value.length) * (wide ? 2 : 1) > QUOTA) throw new DOMException('full', 'QuotaExceededError');
        inner.setItem(key, value);
      },
    };
    const { get, useStore } = makeStore({}, {}, quota);
    useStore.setState({ sounds });
    leavePage();
    const stored = JSON.parse(inner.getItem(KEY)!);
    expect(stored.state.sounds).toEqual(sounds);
    expect(mergeStoredState(stored.state, get()).sounds).toEqual(sounds);
  });

  // Cached paths come from the native cache only: a stored path of another form (planted by a server's answer
  // before, or by hand) is dropped when the page loads, and the record is written again at once.
  it('drops a stored path the cache did not write, and writes the record again', () => {
    const planted = [
      sound(1, { localPath: cachedPath(1) }),
      sound(2, { localPath: '/home/zoe/.ssh/id_ed25519' }),
      sound(3, { localPath: '/data/cache/audio/../../../etc/3-' + '3'.padStart(64, 'a') + '.audio' }),
      sound(4, { localPath: cachedPath(5) }),
      sound(5, { localPath: 'relative/5-' + '5'.padStart(64, 'a') + '.audio' }),
      { ...sound(6), localPath: 42 },
    ];
    const { get, storage } = makeStore({}, saved({ user: member, sounds: planted, preferences: { theme: 'pink' } }));
    expect(get().sounds.map((s) => s.localPath)).toEqual([cachedPath(1), undefined, undefined, undefined, undefined, undefined]);
    const written = JSON.parse(storage.getItem(KEY)!).state;
    expect(written.sounds.map((s: { localPath?: string }) => s.localPath ?? null)).toEqual([cachedPath(1), null, null, null, null, null]);
    expect(written.preferences.theme).toBe('pink');
  });

  // A record this version wrote is read as it is (its library checked once, when it came from the server); an
  // older or foreign one is checked field by field.
  it.each<[string, object, boolean]>([
    ['a record without a form', {}, true],
    ['a record of another form', { form: RECORD_FORM + 1 }, true],
    ['a record of this form', { form: RECORD_FORM }, false],
  ])('reads %s back, checking it again only when it is not of this form', (_label, marks, checked) => {
    const HUGE = 'é'.repeat(100_000);
    const planted = { ...sound(1), name: HUGE, localPath: '/home/zoe/.ssh/id_ed25519' };
    const { get } = makeStore({}, saved({ user: member, sounds: [planted, sound(2, { localPath: cachedPath(2) })] }, 0, marks));
    const [first, second] = get().sounds;
    expect(second.localPath).toBe(cachedPath(2));
    if (checked) {
      expect(first.name).toBe(HUGE.slice(0, 256));
      expect(first.localPath).toBeUndefined();
    } else {
      expect(first).toEqual(planted);
    }
  });

  it('marks what it writes with its form', () => {
    const { get, storage } = makeStore();
    get().setPreferences({ theme: 'light' });
    leavePage();
    expect(JSON.parse(storage.getItem(KEY)!)).toMatchObject({ version: 0, form: RECORD_FORM });
    expect(JSON.parse(storage.getItem(KEY)!).library).toBeUndefined();
  });

  it('reads a stored library back with the fields of the server’s answers, each bounded', () => {
    const HUGE = 'é'.repeat(3 * 1024 * 1024);
    const { get } = makeStore({}, saved({ user: { ...member, displayName: HUGE }, sounds: [{ ...sound(1), name: HUGE, notes: HUGE }], syncCursor: HUGE }));
    expect(get().sounds[0].name).toHaveLength(256);
    expect(get().sounds[0].notes).toBeUndefined();
    expect(get().user?.displayName).toHaveLength(128);
    expect(get().syncCursor).toBe('0');
  });

  // The web view refuses a record past its quota: the member's settings must survive a restart all the same.
  it('keeps the member and the preferences when the whole record is refused, the library first to go', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const inner = memoryStorage({});
    const LIMIT = 20_000; // characters
    const quota: KeyValueStore = {
      ...inner,
      // As the page's safe storage answers a refusal.
      setItem(key, value) {
        if (value.length > LIMIT) return false;
        inner.setItem(key, value);
        return true;
      },
    };
    const { get, useStore } = makeStore({}, {}, quota);
    const library = Array.from({ length: 200 }, (_, i) => sound(i + 1, { name: `Son n° ${i} ${'x'.repeat(200)}`, localPath: cachedPath(i + 1) }));
    useStore.setState({ user: member, sounds: library, syncCursor: '77', knownSoundIdsByUser: { '1': library.map((s) => s.id) } });
    get().setPreferences({ theme: 'light' });
    leavePage();
    const stored = JSON.parse(inner.getItem(KEY)!).state;
    expect(stored).toMatchObject({ user: member, sounds: [], categories: [], syncCursor: '0', lastUsername: '' });
    expect(stored.preferences.theme).toBe('light');
    expect(stored.knownSoundIdsByUser['1']).toHaveLength(200);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('written without the library'));
    // The page read again: the member's settings, and a library asked for whole.
    const again = makeStore({}, { [KEY]: inner.getItem(KEY)! }).get();
    expect(again).toMatchObject({ user: member, syncCursor: '0', sounds: [] });
    expect(again.preferences.theme).toBe('light');
    // Tracking maps too large as well: the member and the preferences alone.
    warn.mockClear();
    useStore.setState({ knownSoundIdsByUser: { '1': Array.from({ length: 5000 }, (_, i) => i + 1000) } });
    leavePage();
    const smallest = JSON.parse(inner.getItem(KEY)!).state;
    expect(smallest).toMatchObject({ user: member, sounds: [], knownSoundIdsByUser: {}, unseenSoundIdsByUser: {} });
    expect(smallest.preferences.theme).toBe('light');
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('with the member and the preferences alone'));
  });
});

// Past the web view's quota the library goes to the library store (the native cache's database), the record
// without it: a library of tens of thousands of sounds survives an offline restart.
describe('a library too large for local storage', () => {
  // 300 sounds of about 16,000 characters each: past LOCAL_LIBRARY_LIMIT.
  const big = () => Array.from({ length: 300 }, (_, i) => sound(i + 1, { localPath: cachedPath(i + 1), notes: 'n'.repeat(16_000) }));
  const categories = [{ id: 3, name: 'Fun', color: '#fff', icon: '♪' }];
  const quiet = () => vi.spyOn(console, 'warn').mockImplementation(() => {});

  // A member signed in with the big library, written once.
  async function filled(library = memoryLibraryStore(), storage = memoryStorage({ 'quillbarrow.token': 'tok' })) {
    const made = makeStore({ 'GET /auth/me': () => 'down' }, {}, storage, library);
    const sounds = big();
    expect(JSON.stringify(sounds).length).toBeGreaterThan(LOCAL_LIBRARY_LIMIT);
    made.useStore.setState({ user: member, sounds, categories, syncCursor: '42', knownSoundIdsByUser: { '1': sounds.map((x) => x.id) } });
    made.get().setPreferences({ theme: 'pink' });
    await beforeExit();
    return { ...made, library, sounds };
  }

  it('is kept in the library store and read back whole after a restart with the server gone', async () => {
    quiet();
    const { storage, library, sounds } = await filled();
    const record = JSON.parse(storage.getItem(KEY)!);
    expect(record).toMatchObject({ version: 0, form: RECORD_FORM, library: 'native' });
    expect(record.state).toMatchObject({ user: member, sounds: [], categories: [], syncCursor: '0', preferences: { theme: 'pink' } });
    expect(record.state.knownSoundIdsByUser['1']).toHaveLength(300);
    expect(library.writes).toHaveLength(1);
    expect(library.writes[0]).toMatchObject({ reset: true, order: sounds.map((x) => x.id) });
    expect(library.writes[0].entries).toHaveLength(300);

    const again = makeStore({ 'GET /auth/me': () => 'down' }, {}, storage, library);
    expect(again.get()).toMatchObject({ user: member, loading: true, sounds: [] });
    await again.get().restore();
    expect(again.get()).toMatchObject({ user: member, online: false, loading: false, syncCursor: '42', categories });
    expect(again.get().sounds).toEqual(sounds);
    expect(again.get().preferences.theme).toBe('pink');
    await beforeExit();
    expect(library.writes).toHaveLength(1); // read back, not written back
  });

  // Marks the sound at `index` as a favourite in the store.
  const favour = (useStore: ReturnType<typeof makeStore>['useStore'], index: number) =>
    useStore.setState((state) => ({ sounds: state.sounds.map((x, i) => (i === index ? { ...x, favorite: true } : x)) }));

  it('writes only what changed since the last write', async () => {
    const { get, useStore, library } = await filled();
    favour(useStore, 4);
    await beforeExit();
    expect(library.writes[1]).toEqual({ reset: false, entries: [[5, JSON.stringify(get().sounds[4])]], order: undefined, rest: undefined });
    // Moved to the front (a sync's changed sound) and one gone: the order, no entry.
    useStore.setState((state) => ({ sounds: [state.sounds[9], ...state.sounds.slice(0, 9), ...state.sounds.slice(11)], syncCursor: '43' }));
    await beforeExit();
    expect(library.writes[2]).toMatchObject({ reset: false, entries: [], rest: { syncCursor: '43', categories } });
    expect(library.writes[2].order).toEqual(get().sounds.map((x) => x.id));
    expect(library.rows.has(11)).toBe(false);
    expect((await library.read())!.sounds).toEqual(get().sounds);
    // The same library answered anew (a full load): nothing to write but the one sound that changed.
    useStore.setState((state) => ({ sounds: state.sounds.map((x, i) => (i === 3 ? { ...x, name: 'Renommé' } : { ...x })) }));
    await beforeExit();
    expect(library.writes[3]).toEqual({ reset: false, entries: [[get().sounds[3].id, JSON.stringify(get().sounds[3])]], order: undefined, rest: undefined });
  });

  it('is not written over by a change made before it was read back', async () => {
    const { storage, library, sounds } = await filled();
    let release!: () => void;
    const slow: LibraryStore = {
      write: (change) => library.write(change),
      read: () => new Promise((resolve) => (release = () => resolve(library.read()))),
    };
    const again = makeStore({ 'GET /auth/me': () => 'down' }, {}, storage, slow);
    again.get().setPreferences({ theme: 'light' });
    leavePage();
    const exited = beforeExit();
    release();
    await exited;
    expect(again.get().sounds).toEqual(sounds);
    expect(JSON.parse(storage.getItem(KEY)!).state.preferences.theme).toBe('light');
    expect(library.writes).toHaveLength(1);
    expect((await library.read())!.sounds).toEqual(sounds);
  });

  it('goes back into the record once small again, and the library store is emptied', async () => {
    const { get, storage, library } = await filled();
    await get().logout();
    await beforeExit();
    const record = JSON.parse(storage.getItem(KEY)!);
    expect(record.library).toBeUndefined();
    expect(record.state).toMatchObject({ user: null, sounds: [], preferences: { theme: 'pink' } });
    expect(await library.read()).toBeNull();
  });

  it('leaves the record of a sign-out made while the library was being written', async () => {
    const { get, useStore, storage, library } = await filled();
    let release!: () => void;
    const write = library.write;
    library.write = (change) => new Promise<void>((resolve) => (release = () => resolve(write(change))));
    useStore.setState((state) => ({ sounds: state.sounds.slice(1) }));
    get().setPreferences({ theme: 'light' });
    leavePage(); // the write begins and waits
    await get().logout();
    leavePage(); // small again: back into the record
    release();
    library.write = write;
    await beforeExit();
    const record = JSON.parse(storage.getItem(KEY)!);
    expect(record.library).toBeUndefined();
    expect(record.state).toMatchObject({ user: null, sounds: [], preferences: { theme: 'light' } });
    expect(await library.read()).toBeNull();
  });

  it('takes a library the quota refuses, rather than dropping it', async () => {
    quiet();
    const inner = memoryStorage({});
    const quota: KeyValueStore = { ...inner, setItem: (key, value) => (value.length > 20_000 ? false : (inner.setItem(key, value), true)) };
    const library = memoryLibraryStore();
    const { useStore } = makeStore({}, {}, quota, library);
    const sounds = Array.from({ length: 200 }, (_, i) => sound(i + 1, { name: `Son n° ${i} ${'x'.repeat(200)}`, localPath: cachedPath(i + 1) }));
    useStore.setState({ user: member, sounds, syncCursor: '77' });
    await beforeExit();
    expect(JSON.parse(inner.getItem(KEY)!)).toMatchObject({ library: 'native', state: { user: member, sounds: [] } });
    expect(await library.read()).toMatchObject({ sounds, rest: { syncCursor: '77' } });
  });

  it('writes the whole library again after a write that failed', async () => {
    const warn = quiet();
    const { get, useStore, library } = await filled();
    library.failing = true;
    favour(useStore, 0);
    await beforeExit();
    expect(warn).toHaveBeenCalledWith('The library could not be stored:', 'database or disk is full');
    library.failing = false;
    favour(useStore, 1);
    await beforeExit();
    const last = library.writes[library.writes.length - 1];
    expect(last).toMatchObject({ reset: true });
    expect(last.entries).toHaveLength(300);
    expect((await library.read())!.sounds).toEqual(get().sounds);
  });
});

describe('session', () => {
  const stored = { 'quillbarrow.token': 'tok', ...saved({ user: member, sounds: [sound(1)], preferences: { onboarded: true } }) };
  const library = () => json(200, { sounds: [sound(1), sound(2)], categories: [] });

  it.each<[string, Record<string, string>, Handler | undefined, Partial<AppState>, number]>([
    ['no token', saved({ user: member }), undefined, { user: null, loading: false, online: true }, 0],
    ['accepted', stored, () => json(200, { user: { ...member, displayName: 'Zoé B.' } }), { user: { ...member, displayName: 'Zoé B.' }, loading: false, online: true }, 2],
    ['refused with 401', stored, () => json(401, { message: 'Session inconnue' }), { user: null, loading: false }, 1],
    ['server unreachable', stored, () => 'down', { user: member, loading: false, online: false }, 1],
    ['server error', stored, () => json(500, {}), { user: member, loading: false, online: false }, 1],
  ])('restore: %s', async (_label, storedRecords, me, expected, libraryLength) => {
    const { get, server } = makeStore({ 'GET /sounds': library, ...(me ? { 'GET /auth/me': me } : {}) }, storedRecords);
    await get().restore();
    expect(get()).toMatchObject(expected);
    expect(get().sounds).toHaveLength(libraryLength);
    if (!me) expect(server.requests).toEqual([]);
  });

  it('signs out while the server is down, keeping preferences and tracking', async () => {
    const { get, storage } = makeStore({ 'POST /auth/logout': () => 'down' }, { ...stored, ...saved({ user: member, sounds: [sound(1)], syncCursor: '9', knownSoundIdsByUser: { '1': [1] }, preferences: { theme: 'rgb', onboarded: true } }) });
    get().setPage('settings');
    await expect(get().logout()).resolves.toBeUndefined();
    expect(get()).toMatchObject({ user: null, sounds: [], categories: [], page: 'soundboard', syncCursor: '9', knownSoundIdsByUser: { '1': [1] } });
    expect(get().preferences.theme).toBe('rgb');
    expect(storage.getItem('quillbarrow.token')).toBeNull();
  });

  it('drops a library that arrives after sign-out', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const { get } = makeStore({
      'POST /auth/login': () => json(200, { token: 't', user: member }),
      'GET /sounds': async () => { await gate; return library(); },
      'POST /auth/logout': () => new Response(null, { status: 204 }),
    });
    const login = get().login('zoe', 'pw');
    await vi.waitFor(() => expect(get().user).toEqual(member));
    await get().logout();
    release();
    await login;
    expect(get().user).toBeNull();
    expect(get().sounds).toEqual([]);
    expect(get().toasts).toEqual([]);
  });

  // A server that no longer accepts the session (restarted, password reset, account disabled).
  it.each<[string, Record<string, Handler>, (s: AppState) => Promise<unknown>]>([
    ['the periodic sync', { 'GET /sync': () => json(401, {}) }, (s) => s.syncNow()],
    ['a full load', { 'GET /sounds': () => json(401, {}) }, (s) => s.loadLibrary()],
    ['a favourite', { 'POST /favorites/1': () => json(401, {}) }, (s) => s.toggleFavorite(sound(1))],
    ['an edit', { 'POST /sounds/1/details': () => json(401, { message: 'Ce compte est désactivé.' }) }, (s) => s.editSound(1, { name: 'X' }).catch(() => {})],
  ])('a 401 from %s signs the member out with "Votre session a expiré.", the library kept', async (_label, routes, act) => {
    const { get, storage } = makeStore(routes, { ...stored, ...saved({ user: member, sounds: [sound(1)], syncCursor: '4', preferences: { onboarded: true } }) });
    get().setPage('settings');
    await act(get());
    expect(get()).toMatchObject({ user: null, page: 'soundboard', online: true, syncing: false, loading: false, sessionMessage: 'Votre session a expiré.', syncCursor: '4' });
    expect(get().sounds.map((s) => s.id)).toEqual([1]);
    expect(storage.getItem('quillbarrow.token')).toBeNull();
  });

  it('a 401 of a refused sign-in, or one answered to an earlier session, signs nobody out', async () => {
    let answer!: (r: Response) => void;
    const { get, storage } = makeStore({
      'POST /auth/login': (req) => (req.body as { password: string }).password === 'bad' ? json(401, { message: 'Identifiants invalides.' }) : json(200, { token: 'new', user: member }),
      'GET /sync': () => new Promise<Response>((r) => (answer = r)),
      'GET /sounds': () => json(200, { sounds: [], categories: [] }),
      'POST /auth/logout': () => new Response(null, { status: 204 }),
    }, stored);
    const sync = get().syncNow();
    await vi.waitFor(() => expect(answer).toBeDefined());
    await get().logout();
    await expect(get().login('zoe', 'bad')).rejects.toMatchObject({ status: 401 });
    await get().login('zoe', 'good');
    answer(json(401, {}));
    await sync;
    expect(get()).toMatchObject({ user: member, sessionMessage: null });
    expect(storage.getItem('quillbarrow.token')).toBe('new');
  });

  it('passes a refused sign-in to the caller', async () => {
    const { get } = makeStore({ 'POST /auth/login': () => json(401, { message: 'Identifiants invalides.' }) });
    await expect(get().login('zoe', 'bad')).rejects.toEqual({ message: 'Identifiants invalides.', status: 401 });
    expect(get().user).toBeNull();
  });

  // The web view keeps no saved user names: the page remembers the last member's (never a password).
  it('remembers the user name of the last member signed in, across an expired session and a restart', async () => {
    const { get, storage } = makeStore({
      'POST /auth/login': () => json(200, { token: 't', user: member }),
      'GET /sounds': () => json(200, { sounds: [], categories: [] }),
      'GET /sync': () => json(401, {}),
    });
    expect(get().lastUsername).toBe('');
    await get().login('zoe', 'secret-password');
    await get().syncNow();
    expect(get()).toMatchObject({ user: null, sessionMessage: 'Votre session a expiré.', lastUsername: 'zoe' });
    leavePage();
    const record = storage.getItem(KEY)!;
    expect(record).not.toContain('secret-password');
    expect(makeStore({}, { [KEY]: record }).get().lastUsername).toBe('zoe');
    // A record of an earlier version, with its member, offers that member's name.
    expect(makeStore({}, saved({ user: member })).get().lastUsername).toBe('zoe');
  });
});

describe('library actions', () => {
  const withLibrary = (routes: Record<string, Handler>) =>
    makeStore(routes, saved({ user: member, sounds: [sound(1, { localPath: cachedPath(1) }), sound(2)] }));

  it('reverts a favourite the server refuses', async () => {
    let answer!: (r: Response) => void;
    const { get } = withLibrary({ 'POST /favorites/1': () => new Promise<Response>((r) => (answer = r)) });
    const pending = get().toggleFavorite(get().sounds[0]);
    expect(get().sounds[0].favorite).toBe(true);
    answer(json(500, {}));
    await pending;
    expect(get().sounds[0].favorite).toBe(false);
    expect(get().toasts.map((t) => [t.message, t.kind])).toEqual([['Favori non synchronisé.', 'error']]);
  });

  const file = () => new File(['x'], 'a.webp', { type: 'image/webp' });
  it.each<[string, (s: AppState) => Promise<void>, string, 'updateSound' | 'replaceSoundAudio' | 'replaceSoundCover' | 'removeSoundCover' | 'deleteSound', string]>([
    ['editSound', (s) => s.editSound(1, { name: 'Nouveau' }), 'POST /sounds/1/details', 'updateSound', 'Impossible de modifier ce son.'],
    ['replaceSoundAudio', (s) => s.replaceSoundAudio(1, new File(['x'], 'a.wav'), 2), 'POST /sounds/1/audio', 'replaceSoundAudio', 'Impossible de remplacer le son.'],
    ['replaceSoundCover', (s) => s.replaceSoundCover(1, file()), 'POST /sounds/1/cover', 'replaceSoundCover', 'Impossible d’enregistrer la couverture.'],
    ['removeSoundCover', (s) => s.removeSoundCover(1), 'DELETE /sounds/1/cover', 'removeSoundCover', 'Impossible de retirer la couverture.'],
    ['removeSound', (s) => s.removeSound(1), 'DELETE /sounds/1', 'deleteSound', 'Impossible de supprimer ce son.'],
  ])('%s failing leaves the list unchanged and rethrows', async (_label, run, route, method, fallback) => {
    const { get } = withLibrary({ [route]: () => json(409, { message: 'Conflit.' }) });
    const before = get().sounds;
    await expect(run(get())).rejects.toEqual({ message: 'Conflit.', status: 409 });
    expect(get().sounds).toBe(before);
    expect(get().toasts.map((t) => [t.message, t.kind])).toEqual([['Conflit.', 'error']]);
    // A failure without any text gets the action's own fallback.
    const second = withLibrary({});
    vi.spyOn(second.server.api, method).mockRejectedValue({});
    await expect(run(second.get())).rejects.toEqual({});
    expect(second.get().toasts.map((t) => t.message)).toEqual([fallback]);
    expect(second.get().sounds).toEqual(before);
  });

  it('applies an edit to its entry only, keeping the cached path, and says so unless quiet', async () => {
    const { get } = withLibrary({ 'POST /sounds/1/volume': () => json(200, { sound: sound(1, { volume: 80, name: 'Serveur' }) }) });
    await get().editSound(1, { volume: 80 });
    expect(get().sounds[0]).toMatchObject({ id: 1, volume: 80, name: 'Serveur', localPath: cachedPath(1) });
    expect(get().sounds[1]).toEqual(sound(2));
    await get().editSound(1, { volume: 80 }, true);
    expect(get().toasts.map((t) => t.message)).toEqual(['Son modifié.']);
  });

  it('puts an upserted sound first, once', () => {
    const { get } = withLibrary({});
    get().upsertSound(sound(2, { name: 'Neuf' }));
    expect(get().sounds.map((s) => [s.id, s.name])).toEqual([[2, 'Neuf'], [1, 'Son 1']]);
  });
});

describe('toasts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-12-16T12:00:00Z'));
  });

  it('get unique ids in the same millisecond and leave after 3.5 s', () => {
    const { get } = makeStore();
    get().toast('un');
    get().toast('deux', 'error');
    const [a, b] = get().toasts;
    expect(a.id).not.toBe(b.id);
    get().dismissToast(a.id);
    expect(get().toasts.map((t) => t.message)).toEqual(['deux']);
    vi.advanceTimersByTime(3499);
    expect(get().toasts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(get().toasts).toEqual([]);
  });
});

describe('synchronisation', () => {
  const signedIn = (routes: Record<string, Handler>) =>
    makeStore(routes, saved({ user: member, sounds: [sound(1), sound(2)], categories: [{ id: 1, name: 'A', color: '#fff', icon: 'a' }], syncCursor: '4' }));

  it.each<[string, object, number[], number]>([
    ['empty categories keep the list', { sounds: [sound(3)], deletedSoundIds: [1], categories: [], cursor: '8' }, [3, 2], 1],
    ['a category list replaces the whole list', { sounds: [], deletedSoundIds: [], categories: [{ id: 5, name: 'B', color: '#000', icon: 'b' }], cursor: '8' }, [1, 2], 5],
  ])('%s', async (_label, delta, expectedIds, categoryId) => {
    const { get, server } = signedIn({ 'GET /sync': () => json(200, delta) });
    await get().syncNow();
    expect(server.requests[0].path).toBe('/sync');
    expect(get().sounds.map((s) => s.id)).toEqual(expectedIds);
    expect(get().categories.map((c) => c.id)).toEqual([categoryId]);
    expect(get()).toMatchObject({ syncCursor: '8', online: true, syncing: false, syncError: null });
  });

  it('leaves a library at rest as it is: the same list, nothing stored written again', async () => {
    const nothing = { sounds: [], deletedSoundIds: [], categories: [], cursor: '4' };
    const { get, storage } = signedIn({ 'GET /sync': () => json(200, nothing) });
    await get().syncNow(); // the member's tracking entries are made
    leavePage();
    const list = get().sounds;
    const writes = vi.spyOn(storage, 'setItem');
    await get().syncNow();
    leavePage();
    expect(get().sounds).toBe(list);
    expect(get()).toMatchObject({ syncCursor: '4', online: true, syncing: false });
    expect(writes).not.toHaveBeenCalled();
  });

  it('keeps the cursor and records the failure without a toast', async () => {
    const { get } = signedIn({ 'GET /sync': () => 'down' });
    await get().syncNow();
    expect(get()).toMatchObject({ syncCursor: '4', online: false, syncing: false, syncError: 'La requête a échoué.' });
    expect(get().toasts).toEqual([]);
  });

  // The periodic sync shows nothing and changes nothing unless the server has something new for it.
  it.each<[string, Handler, Partial<AppState>]>([
    ['at rest', () => json(200, { sounds: [], deletedSoundIds: [], categories: [], cursor: '4' }), { online: true, syncError: null }],
    ['with the server still out of reach', () => 'down', { online: false, syncError: 'La requête a échoué.' }],
  ])('a quiet sync sets nothing in the store %s', async (_label, answer, after) => {
    const { get, useStore } = signedIn({ 'GET /sync': answer });
    await get().syncNow(true);
    const changes = vi.fn();
    const unsubscribe = useStore.subscribe(changes);
    const sync = get().syncNow(true);
    expect(get().syncing).toBe(false);
    await sync;
    await get().syncNow(true);
    unsubscribe();
    expect(changes).not.toHaveBeenCalled();
    expect(get()).toMatchObject({ ...after, syncing: false, syncCursor: '4' });
  });

  it('a quiet sync shows itself once the server has sent something to apply', async () => {
    installBridge({ apply_sync_delta: () => ({}), cache_sound: (args) => cachedPath(args.soundId as number) });
    const { get, useStore } = signedIn({ 'GET /sync': () => json(200, { sounds: [sound(9)], deletedSoundIds: [], categories: [], cursor: '5' }) });
    const seen: boolean[] = [];
    const unsubscribe = useStore.subscribe((state) => seen.push(state.syncing));
    await get().syncNow(true);
    unsubscribe();
    expect(seen[0]).toBe(true);
    expect(get()).toMatchObject({ syncing: false, syncCursor: '5' });
    expect(get().sounds[0]).toMatchObject({ id: 9, localPath: cachedPath(9) });
    delete window.__QB__;
  });

  it('does nothing with nobody signed in or while a sync runs', async () => {
    const idle = makeStore({ 'GET /sync': () => json(200, {}) });
    await idle.get().syncNow();
    expect(idle.server.requests).toEqual([]);
    let answer!: (r: Response) => void;
    const { get, server } = signedIn({ 'GET /sync': () => new Promise<Response>((r) => (answer = r)) });
    const first = get().syncNow();
    await get().syncNow();
    answer(json(200, { sounds: [], deletedSoundIds: [], categories: [], cursor: '5' }));
    await first;
    expect(server.requests).toHaveLength(1);
  });

  it('reports a failed full load and keeps the stored library', async () => {
    const { get } = signedIn({ 'GET /sounds': () => json(503, {}) });
    await get().loadLibrary();
    expect(get().sounds.map((s) => s.id)).toEqual([1, 2]);
    expect(get()).toMatchObject({ online: false, loading: false, syncError: 'Le serveur rencontre un problème.' });
    expect(get().toasts.map((t) => t.kind)).toEqual(['error']);
  });
});

describe('playback', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });

  it('shows a pad playing for its answered duration, only the latest play of a sound ending it', async () => {
    const { get, audio } = makeStore({}, saved({ user: member, sounds: [sound(1, { duration: 0 }), sound(2)] }));
    audio.play.mockResolvedValueOnce(2).mockResolvedValueOnce(2);
    await get().play(get().sounds[0]);
    expect(audio.configure).toHaveBeenCalledWith({ globalVolume: 100, polyphonic: false, monitoring: true });
    expect(get().playingIds).toEqual([1]);
    expect(get().sounds[0].duration).toBe(2);
    expect(get().sounds[0].lastPlayedAt).toBeDefined();
    await vi.advanceTimersByTimeAsync(1000);
    await get().play(get().sounds[0]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(get().playingIds).toEqual([1]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(get().playingIds).toEqual([]);
  });

  it('falls back to the stored duration, then 0.4 s, and reports a refused play', async () => {
    const { get, audio } = makeStore({}, saved({ user: member, sounds: [sound(1, { duration: 3.2 })] }));
    await get().play(get().sounds[0]);
    expect(get().playbackDurations).toEqual({ 1: 3.2 });
    audio.play.mockRejectedValueOnce('Aucune sortie audio configurée');
    await get().play(get().sounds[0]);
    expect(get().playingIds).toEqual([]);
    expect(get().toasts.map((t) => t.message)).toEqual(['Aucune sortie audio n’est configurée. Ouvrez Paramètres > Audio.']);
  });
});
