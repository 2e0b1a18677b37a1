// The library: sounds and categories, loading and synchronising them, the member's edits and the tracking of
// sounds other members added.
import { describeError } from '../../services/errors';
import { trackNewSounds } from '../../services/library/newSounds';
import { syncClock } from '../../services/sync/clock';
import { mergeDelta } from '../../services/sync/merge';
import type { Category, Sound, SoundPatch } from '../../types';
import type { SliceContext } from './context';

export interface LibrarySlice {
  sounds: Sound[];
  categories: Category[];
  syncCursor: string;
  knownSoundIdsByUser: Record<string, number[]>;
  unseenSoundIdsByUser: Record<string, number[]>;
  loading: boolean;
  syncing: boolean;
  online: boolean;
  lastSyncAt: string | null;
  syncError: string | null;

  toggleFavorite(sound: Sound): Promise<void>;
  upsertSound(sound: Sound): void;
  editSound(id: number, patch: SoundPatch, quiet?: boolean): Promise<void>;
  replaceSoundAudio(id: number, file: File, duration: number, quiet?: boolean): Promise<void>;
  replaceSoundCover(id: number, file: File, quiet?: boolean): Promise<void>;
  removeSoundCover(id: number, quiet?: boolean): Promise<void>;
  removeSound(id: number, quiet?: boolean): Promise<void>;
  loadLibrary(): Promise<void>;
  // `quiet` (the periodic sync): nothing shows, and nothing in the store changes, unless the server has
  // something new.
  syncNow(quiet?: boolean): Promise<void>;
  markNewSoundsSeen(): void;
}

const FALLBACKS = {
  edit: 'Impossible de modifier ce son.',
  audio: 'Impossible de remplacer le son.',
  cover: 'Impossible d’enregistrer la couverture.',
  uncover: 'Impossible de retirer la couverture.',
  remove: 'Impossible de supprimer ce son.',
  offline: 'Serveur hors ligne — bibliothèque locale disponible.',
  sync: 'La synchronisation a échoué.',
};

// A cached path is carried over only to the same version of the file.
function withCachedPaths(current: Sound[], cached: Sound[]): Sound[] {
  const byId = new Map(cached.map((s) => [s.id, s]));
  return current.map((s) => {
    const c = byId.get(s.id);
    return c?.localPath && c.checksum === s.checksum && c.localPath !== s.localPath ? { ...s, localPath: c.localPath } : s;
  });
}

export function librarySlice({ deps: { api, library }, set, get, current, replaceEntry, libraryReady }: SliceContext): LibrarySlice {
  // A sync under way, quiet or not (a quiet one does not set `syncing` until it has something to apply).
  let syncRunning = false;
  // Sets the fields of `patch` that hold another value now, and nothing when none does.
  const setChanged = (patch: Partial<LibrarySlice>) => {
    const state = get();
    const changed = Object.fromEntries(Object.entries(patch).filter(([key, value]) => state[key as keyof LibrarySlice] !== value));
    if (Object.keys(changed).length > 0) set(changed);
  };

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
    sounds: [],
    categories: [],
    syncCursor: '0',
    knownSoundIdsByUser: {},
    unseenSoundIdsByUser: {},
    loading: true,
    syncing: false,
    online: true,
    lastSyncAt: null,
    syncError: null,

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
      await libraryReady();
      const started = current();
      set({ loading: true });
      let fresh: Sound[];
      try {
        const data = await api.sounds();
        if (started !== current()) return;
        fresh = data.sounds;
        const now = new Date().toISOString();
        syncClock.set(now);
        set((state) => ({
          ...(state.user ? trackNewSounds(state, state.user, data.sounds) : {}),
          sounds: data.sounds,
          categories: data.categories,
          online: true,
          lastSyncAt: now,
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

    async syncNow(quiet = false) {
      await libraryReady();
      const { user, syncing, syncCursor } = get();
      if (!user || syncing || syncRunning) return;
      const started = current();
      syncRunning = true;
      if (!quiet) set({ syncing: true });
      try {
        // A quiet sync shows itself once the server has sent something to apply.
        const delta = await library.synchronize(syncCursor, () => {
          if (quiet && started === current()) set({ syncing: true });
        });
        if (started !== current()) return;
        const now = new Date().toISOString();
        syncClock.set(now);
        const nothingNew =
          delta.sounds.length === 0 && delta.deletedSoundIds.length === 0 && delta.categories.length === 0 && delta.cursor === get().syncCursor;
        if (nothingNew) {
          // The library, its order and what is stored stay as they are.
          setChanged({ online: true, syncError: null, syncing: false, ...(quiet ? {} : { lastSyncAt: now }) });
          return;
        }
        set((state) => {
          const sounds = mergeDelta(state.sounds, delta);
          return {
            sounds,
            ...(state.user ? trackNewSounds(state, state.user, sounds) : {}),
            categories: delta.categories.length > 0 ? delta.categories : state.categories,
            syncCursor: delta.cursor,
            online: true,
            lastSyncAt: now,
            syncError: null,
            syncing: false,
          };
        });
      } catch (error) {
        if (started !== current()) {
          set({ syncing: false });
          return;
        }
        // A server still out of reach changes nothing more at each tick.
        setChanged({ online: false, syncError: describeError(error, FALLBACKS.sync), syncing: false });
      } finally {
        syncRunning = false;
      }
    },

    markNewSoundsSeen() {
      const user = get().user;
      if (!user) return;
      set((state) => ({ unseenSoundIdsByUser: { ...state.unseenSoundIdsByUser, [String(user.id)]: [] } }));
    },
  };
}
