// The page's one store: the member, the library, navigation, preferences, playback state and messages. The
// offline-useful part is persisted under "quillbarrow.preferences".
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { persist, type PersistStorage, type StorageValue } from 'zustand/middleware';
import { isShell } from '../platform/core';
import { api as defaultApi, isApiError, type Api } from '../services/api/client';
import { audioService, type AudioService } from '../services/audio/audio';
import { describeError } from '../services/errors';
import { trackNewSounds } from '../services/library/newSounds';
import { safeStorage, STORAGE_KEYS, type KeyValueStore } from '../services/storage';
import { mergeDelta } from '../services/sync/merge';
import { createLibraryCache, type LibraryCache } from '../services/sync/sync';
import type {
  Category,
  Page,
  Preferences,
  RemotePage,
  Sound,
  SoundPatch,
  SortMode,
  Theme,
  Toast,
  ToastKind,
  User,
  ViewMode,
} from '../types';

export const REMOTE_SLOTS = 20;
export const TOAST_LIFETIME_MS = 3500;

export function defaultRemotePage(): RemotePage {
  return { id: 'page-1', name: 'Page 1', slots: Array<number | null>(REMOTE_SLOTS).fill(null) };
}

export const defaults: Preferences = Object.freeze({
  theme: 'dark',
  viewMode: 'grid',
  sortMode: 'name',
  cardSize: 160,
  animations: true,
  rgbAnimation: true,
  transparency: 0.92,
  microphoneId: '',
  monitoringDeviceId: '',
  virtualDeviceId: '',
  microphoneVolume: 100,
  soundboardVolume: 100,
  monitoring: true,
  polyphonic: false,
  shortcutsEnabled: true,
  closeToTray: true,
  autoStart: true,
  autoStartInitialized: false,
  onboarded: false,
  stopShortcut: 'NUMPAD0',
  remoteEnabled: false,
  remoteToken: '',
  remotePreviewDevice: 'phone',
  remotePages: Object.freeze([defaultRemotePage()]) as unknown as RemotePage[],
}) as Preferences;

export interface PersistedState {
  user: User | null;
  preferences: Preferences;
  sounds: Sound[];
  categories: Category[];
  syncCursor: string;
  knownSoundIdsByUser: Record<string, number[]>;
  unseenSoundIdsByUser: Record<string, number[]>;
}

export const PERSISTED_KEYS = [
  'user',
  'preferences',
  'sounds',
  'categories',
  'syncCursor',
  'knownSoundIdsByUser',
  'unseenSoundIdsByUser',
] as const satisfies readonly (keyof PersistedState)[];

export interface AppState extends PersistedState {
  page: Page;
  query: string;
  categoryId: number | null;
  loading: boolean;
  syncing: boolean;
  online: boolean;
  lastSyncAt: string | null;
  syncError: string | null;
  playingIds: number[];
  playbackDurations: Record<number, number>;
  playbackTokens: Record<number, number>;
  toasts: Toast[];
  busyMessage: string | null;
  // Why the member was sent back to the sign-in page, shown there until the next attempt.
  sessionMessage: string | null;

  setPage(page: Page): void;
  setQuery(query: string): void;
  setCategory(id: number | null): void;
  setPreferences(patch: Partial<Preferences>): void;
  setBusyMessage(message: string | null): void;
  toast(message: string, kind?: ToastKind): void;
  dismissToast(id: number): void;
  login(username: string, password: string): Promise<void>;
  restore(): Promise<void>;
  logout(): Promise<void>;
  expireSession(): void;
  toggleFavorite(sound: Sound): Promise<void>;
  upsertSound(sound: Sound): void;
  editSound(id: number, patch: SoundPatch, quiet?: boolean): Promise<void>;
  replaceSoundAudio(id: number, file: File, duration: number, quiet?: boolean): Promise<void>;
  replaceSoundCover(id: number, file: File, quiet?: boolean): Promise<void>;
  removeSoundCover(id: number, quiet?: boolean): Promise<void>;
  removeSound(id: number, quiet?: boolean): Promise<void>;
  loadLibrary(): Promise<void>;
  syncNow(): Promise<void>;
  markNewSoundsSeen(): void;
  play(sound: Sound, preview?: boolean): Promise<void>;
  stopSound(id: number): Promise<void>;
  stopAll(): Promise<void>;
}

// ---------------------------------------------------------------------------------------------------------------
// Stored records: whatever is found is checked field by field, so an old, foreign or damaged record can never
// put a value of the wrong kind in the store.

type Json = Record<string, unknown>;

const isRecord = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

const THEMES: readonly Theme[] = ['dark', 'light', 'rgb', 'pink'];
const VIEW_MODES: readonly ViewMode[] = ['compact', 'grid', 'list'];
const SORT_MODES: readonly SortMode[] = ['name', 'recent', 'newest', 'duration'];
const ENUMS: Partial<Record<keyof Preferences, readonly string[]>> = {
  theme: THEMES,
  viewMode: VIEW_MODES,
  sortMode: SORT_MODES,
  remotePreviewDevice: ['phone', 'tablet'],
};

function normaliseSlots(slots: unknown): (number | null)[] {
  const list = Array.isArray(slots) ? slots : [];
  return Array.from({ length: REMOTE_SLOTS }, (_, i) =>
    typeof list[i] === 'number' && Number.isInteger(list[i]) ? (list[i] as number) : null,
  );
}

function normaliseRemotePages(value: unknown): RemotePage[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value
    .filter((p): p is Json => isRecord(p) && typeof p.id === 'string' && typeof p.name === 'string')
    .map((p) => ({ ...p, id: p.id as string, name: p.name as string, slots: normaliseSlots(p.slots) }));
}

export function mergePreferences(saved: unknown): Preferences {
  const result: Json = { ...defaults, remotePages: defaults.remotePages.map((p) => ({ ...p, slots: [...p.slots] })) };
  if (!isRecord(saved)) return result as unknown as Preferences;
  for (const [key, value] of Object.entries(saved)) {
    if (!(key in defaults)) {
      result[key] = value; // a field of a newer version: kept as it is
      continue;
    }
    const k = key as keyof Preferences;
    if (k === 'remotePages') {
      const pages = normaliseRemotePages(value);
      if (pages) result.remotePages = pages;
    } else if (typeof value === typeof defaults[k] && (typeof value !== 'number' || Number.isFinite(value))) {
      if (!ENUMS[k] || ENUMS[k]!.includes(value as string)) result[k] = value;
    }
  }
  return result as unknown as Preferences;
}

function idMap(value: unknown): Record<string, number[]> | undefined {
  if (!isRecord(value)) return undefined;
  const out: Record<string, number[]> = {};
  for (const [key, ids] of Object.entries(value)) {
    if (Array.isArray(ids)) out[key] = ids.filter((id): id is number => typeof id === 'number');
  }
  return out;
}

const validUser = (v: unknown): User | null => (isRecord(v) && typeof v.id === 'number' ? (v as unknown as User) : null);
const records = <T>(v: unknown): T[] | undefined =>
  Array.isArray(v) ? (v.filter((x) => isRecord(x) && typeof x.id === 'number') as T[]) : undefined;

// The stored state laid over the initial one: preferences over the defaults, remote pages of exactly 20 slots,
// and a library stored without tracking counted as already seen by its member.
export function mergeStoredState<S extends PersistedState>(saved: unknown, initial: S): S {
  const s: Json = isRecord(saved) ? saved : {};
  const user = 'user' in s ? validUser(s.user) : initial.user;
  const sounds = records<Sound>(s.sounds) ?? initial.sounds;
  let known = idMap(s.knownSoundIdsByUser);
  if (!known) known = user ? { [String(user.id)]: ('sounds' in s ? sounds : []).map((x) => x.id) } : {};
  return {
    ...initial,
    user,
    sounds,
    categories: records<Category>(s.categories) ?? initial.categories,
    syncCursor: typeof s.syncCursor === 'string' ? s.syncCursor : initial.syncCursor,
    preferences: mergePreferences(s.preferences),
    knownSoundIdsByUser: known,
    unseenSoundIdsByUser: idMap(s.unseenSoundIdsByUser) ?? {},
  };
}

export function persistedSubset(state: PersistedState): PersistedState {
  const out = {} as Json;
  for (const key of PERSISTED_KEYS) out[key] = state[key];
  return out as unknown as PersistedState;
}

function storedRecords(storage: KeyValueStore): PersistStorage<PersistedState> {
  // The persist layer writes after every change of the store, even one of a field that is not persisted (a
  // search keystroke, a toast): the record is written again only when one of its fields is another value.
  let written: PersistedState | null = null;
  const unchanged = (state: PersistedState) =>
    written !== null && PERSISTED_KEYS.every((key) => state[key] === written![key]);
  return {
    getItem(name) {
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
      return value as unknown as StorageValue<PersistedState>;
    },
    setItem(name, value) {
      if (unchanged(value.state)) return;
      written = value.state;
      let text: string;
      try {
        text = latin1Json(value);
      } catch (error) {
        console.warn('The preferences could not be saved:', error);
        return;
      }
      storage.setItem(name, text);
    },
    removeItem(name) {
      written = null;
      storage.removeItem(name);
    },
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

// ---------------------------------------------------------------------------------------------------------------

export interface StoreDeps {
  api: Api;
  audio: Pick<AudioService, 'configure' | 'play' | 'stopAll' | 'stopSound'>;
  library: LibraryCache;
  storage: KeyValueStore;
}

const FALLBACKS = {
  edit: 'Impossible de modifier ce son.',
  audio: 'Impossible de remplacer le son.',
  cover: 'Impossible d’enregistrer la couverture.',
  uncover: 'Impossible de retirer la couverture.',
  remove: 'Impossible de supprimer ce son.',
  offline: 'Serveur hors ligne — bibliothèque locale disponible.',
  sync: 'La synchronisation a échoué.',
  play: 'Impossible de lire ce son.',
};

// A cached path is carried over only to the same version of the file.
function withCachedPaths(current: Sound[], cached: Sound[]): Sound[] {
  const byId = new Map(cached.map((s) => [s.id, s]));
  return current.map((s) => {
    const c = byId.get(s.id);
    return c?.localPath && c.checksum === s.checksum && c.localPath !== s.localPath ? { ...s, localPath: c.localPath } : s;
  });
}

export const SESSION_EXPIRED = 'Votre session a expiré.';

// The server no longer accepts the session: back to the sign-in page with the reason. The library as last known
// (and the files cached for it) stays; only what belongs to the signed-in session goes.
function expiredSession(): Partial<AppState> {
  return {
    user: null,
    page: 'soundboard',
    loading: false,
    syncing: false,
    online: true,
    syncError: null,
    busyMessage: null,
    sessionMessage: SESSION_EXPIRED,
  };
}

const without = <T>(map: Record<number, T>, id: number): Record<number, T> => {
  const copy = { ...map };
  delete copy[id];
  return copy;
};

export function createAppStore(deps: StoreDeps): UseBoundStore<StoreApi<AppState>> {
  const store = createStore(deps);
  deps.api.onSessionRejected?.(() => store.getState().expireSession());
  return store;
}

function createStore(deps: StoreDeps): UseBoundStore<StoreApi<AppState>> {
  const { api, audio, library } = deps;
  // Bumped at every sign-out: an answer that belongs to an earlier session is dropped.
  let session = 0;
  let lastToastId = 0;

  return create<AppState>()(
    persist(
      (set, get) => {
        const current = () => session;
        const replaceEntry = (id: number, make: (entry: Sound) => Sound) =>
          set((state) => ({ sounds: state.sounds.map((s) => (s.id === id ? make(s) : s)) }));

        // Runs a server edit: on success applies it (unless the member signed out meanwhile) and says so unless
        // quiet; on failure shows the error and passes it on, leaving the list unchanged.
        async function edit<T>(run: () => Promise<T>, apply: (answer: T) => unknown, done: string, fallback: string, quiet: boolean) {
          const started = current();
          let answer: T;
          try {
            answer = await run();
          } catch (error) {
            if (started === current()) get().toast(describeError(error, fallback), 'error');
            throw error;
          }
          if (started !== current()) return;
          await apply(answer);
          if (!quiet && started === current()) get().toast(done, 'success');
        }

        return {
          user: null,
          sounds: [],
          categories: [],
          page: 'soundboard',
          query: '',
          categoryId: null,
          loading: true,
          syncing: false,
          online: true,
          lastSyncAt: null,
          syncError: null,
          playingIds: [],
          playbackDurations: {},
          playbackTokens: {},
          syncCursor: '0',
          knownSoundIdsByUser: {},
          unseenSoundIdsByUser: {},
          preferences: mergePreferences(undefined),
          toasts: [],
          busyMessage: null,
          sessionMessage: null,

          setPage: (page) => set({ page }),
          setQuery: (query) => set({ query }),
          setCategory: (categoryId) => set({ categoryId }),
          setPreferences: (patch) => set((state) => ({ preferences: { ...state.preferences, ...patch } })),
          setBusyMessage: (busyMessage) => set({ busyMessage }),

          toast(message, kind = 'info') {
            // Unique even for several toasts in the same millisecond.
            const id = Math.max(Date.now(), lastToastId + 1);
            lastToastId = id;
            set((state) => ({ toasts: [...state.toasts, { id, message, kind }] }));
            setTimeout(() => get().dismissToast(id), TOAST_LIFETIME_MS);
          },
          dismissToast: (id) => set((state) => ({ toasts: state.toasts.filter((t) => t.id !== id) })),

          async login(username, password) {
            set({ loading: true });
            const started = current();
            let user: User;
            try {
              user = await api.login(username, password);
            } catch (error) {
              set({ loading: false });
              throw error;
            }
            if (started !== current()) return;
            set({ user, sessionMessage: null });
            await get().loadLibrary();
          },

          async restore() {
            if (!api.hasToken) {
              set({ user: null, loading: false });
              return;
            }
            const started = current();
            let user: User;
            try {
              user = await api.me();
            } catch (error) {
              if (started !== current()) return;
              if (isApiError(error) && error.status === 401) set({ user: null, loading: false });
              else set({ loading: false, online: false });
              return;
            }
            if (started !== current()) return;
            set({ user });
            await get().loadLibrary();
          },

          async logout() {
            session += 1;
            try {
              await api.logout();
            } catch {
              // The token is forgotten anyway; signing out never fails for the member.
            }
            set({ user: null, sounds: [], categories: [], page: 'soundboard', loading: false });
          },

          expireSession() {
            if (!get().user) return;
            session += 1;
            set(expiredSession());
          },

          async toggleFavorite(sound) {
            const started = current();
            const favorite = !sound.favorite;
            replaceEntry(sound.id, (s) => ({ ...s, favorite }));
            try {
              await api.toggleFavorite(sound.id, favorite);
            } catch {
              if (started !== current()) return;
              replaceEntry(sound.id, (s) => ({ ...s, favorite: sound.favorite }));
              get().toast('Favori non synchronisé.', 'error');
            }
          },

          upsertSound: (sound) => set((state) => ({ sounds: [sound, ...state.sounds.filter((s) => s.id !== sound.id)] })),

          editSound: (id, patch, quiet = false) =>
            edit(
              () => api.updateSound(id, patch),
              (answer) => replaceEntry(id, (old) => ({ ...answer, localPath: old.localPath })),
              'Son modifié.',
              FALLBACKS.edit,
              quiet,
            ),
          replaceSoundAudio: (id, file, duration, quiet = false) =>
            edit(
              () => api.replaceSoundAudio(id, file, duration),
              async (answer) => {
                const [cached] = await library.cacheLibrary([answer]);
                replaceEntry(id, () => cached);
              },
              'Extrait audio remplacé.',
              FALLBACKS.audio,
              quiet,
            ),
          replaceSoundCover: (id, file, quiet = false) =>
            edit(
              () => api.replaceSoundCover(id, file),
              (answer) => replaceEntry(id, (old) => ({ ...answer, localPath: old.localPath })),
              'Image de couverture enregistrée.',
              FALLBACKS.cover,
              quiet,
            ),
          removeSoundCover: (id, quiet = false) =>
            edit(
              () => api.removeSoundCover(id),
              (answer) => replaceEntry(id, (old) => ({ ...answer, localPath: old.localPath })),
              'Image de couverture retirée.',
              FALLBACKS.uncover,
              quiet,
            ),
          removeSound: (id, quiet = false) =>
            edit(
              () => api.deleteSound(id),
              () => set((state) => ({ sounds: state.sounds.filter((s) => s.id !== id) })),
              'Son supprimé.',
              FALLBACKS.remove,
              quiet,
            ),

          async loadLibrary() {
            const started = current();
            set({ loading: true });
            let fresh: Sound[];
            try {
              const data = await api.sounds();
              if (started !== current()) return;
              fresh = data.sounds;
              set((state) => ({
                ...(state.user ? trackNewSounds(state, state.user, data.sounds) : {}),
                sounds: data.sounds,
                categories: data.categories,
                online: true,
                lastSyncAt: new Date().toISOString(),
                syncError: null,
                loading: false,
              }));
            } catch (error) {
              if (started !== current()) return;
              const message = describeError(error, FALLBACKS.offline);
              set({ online: false, syncError: message, loading: false });
              get().toast(message, 'error');
              return;
            }
            const cached = await library.cacheLibrary(fresh);
            if (started !== current()) return;
            set((state) => ({ sounds: withCachedPaths(state.sounds, cached) }));
          },

          async syncNow() {
            const { user, syncing, syncCursor } = get();
            if (!user || syncing) return;
            const started = current();
            set({ syncing: true });
            try {
              const delta = await library.synchronize(syncCursor);
              if (started !== current()) return;
              set((state) => {
                const sounds = mergeDelta(state.sounds, delta);
                return {
                  sounds,
                  ...(state.user ? trackNewSounds(state, state.user, sounds) : {}),
                  categories: delta.categories.length > 0 ? delta.categories : state.categories,
                  syncCursor: delta.cursor,
                  online: true,
                  lastSyncAt: new Date().toISOString(),
                  syncError: null,
                  syncing: false,
                };
              });
            } catch (error) {
              if (started !== current()) {
                set({ syncing: false });
                return;
              }
              set({ online: false, syncError: describeError(error, FALLBACKS.sync), syncing: false });
            }
          },

          markNewSoundsSeen() {
            const user = get().user;
            if (!user) return;
            set((state) => ({ unseenSoundIdsByUser: { ...state.unseenSoundIdsByUser, [String(user.id)]: [] } }));
          },

          async play(sound, preview = false) {
            const started = current();
            try {
              let playable = sound;
              if (isShell() && !sound.localPath) {
                playable = await library.cacheSound(sound);
                if (started === current()) replaceEntry(sound.id, (s) => ({ ...s, localPath: playable.localPath }));
              }
              const { soundboardVolume, polyphonic, monitoring } = get().preferences;
              audio.configure({ globalVolume: soundboardVolume, polyphonic, monitoring });
              const answered = await audio.play(playable, preview);
              const duration = Math.max(0.4, answered || playable.duration || 0);
              const token = Date.now() + Math.random();
              if (started !== current()) return;
              set((state) => ({
                playingIds: polyphonic ? [...state.playingIds.filter((id) => id !== sound.id), sound.id] : [sound.id],
                playbackDurations: polyphonic ? { ...state.playbackDurations, [sound.id]: duration } : { [sound.id]: duration },
                playbackTokens: polyphonic ? { ...state.playbackTokens, [sound.id]: token } : { [sound.id]: token },
                sounds: state.sounds.map((s) =>
                  s.id === sound.id
                    ? { ...s, duration: s.duration || duration, lastPlayedAt: new Date().toISOString() }
                    : s,
                ),
              }));
              setTimeout(() => {
                const state = get();
                if (state.playbackTokens[sound.id] !== token) return;
                set({
                  playingIds: state.playingIds.filter((id) => id !== sound.id),
                  playbackDurations: without(state.playbackDurations, sound.id),
                  playbackTokens: without(state.playbackTokens, sound.id),
                });
              }, duration * 1000);
            } catch (error) {
              set((state) => ({ playingIds: state.playingIds.filter((id) => id !== sound.id) }));
              get().toast(describeError(error, FALLBACKS.play), 'error');
            }
          },

          async stopSound(id) {
            await audio.stopSound(id);
            set((state) => ({
              playingIds: state.playingIds.filter((x) => x !== id),
              playbackDurations: without(state.playbackDurations, id),
              playbackTokens: without(state.playbackTokens, id),
            }));
          },

          async stopAll() {
            await audio.stopAll();
            set({ playingIds: [], playbackDurations: {}, playbackTokens: {} });
          },
        };
      },
      {
        name: STORAGE_KEYS.preferences,
        version: 0,
        storage: storedRecords(deps.storage),
        partialize: (state) => persistedSubset(state),
        merge: (saved, initial) => mergeStoredState(saved, initial),
      },
    ),
  );
}

export const useAppStore = createAppStore({
  api: defaultApi,
  audio: audioService,
  library: createLibraryCache(defaultApi),
  storage: safeStorage,
});
