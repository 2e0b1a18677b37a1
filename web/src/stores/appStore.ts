// The page's one store, `useAppStore`, assembled from one part per concern (stores/app/): the member's session,
// the library, preferences, playback and the page's passing state (navigation, filters, toasts). The
// offline-useful part is persisted under "quillbarrow.preferences" (stores/app/persistence.ts).
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { persist } from 'zustand/middleware';
import { api as defaultApi } from '../services/api/client';
import { audioService } from '../services/audio/audio';
import { safeStorage, STORAGE_KEYS } from '../services/storage';
import { libraryStore } from '../services/library/storedLibrary';
import { libraryCache } from '../services/sync/sync';
import { sliceContext, type StoreDeps } from './app/context';
import { librarySlice } from './app/library';
import {
  cleanedOnLoad,
  mergeStoredState,
  persistedSubset,
  RECORD_FORM,
  storedCategories,
  storedCursor,
  storedRecords,
  storedSounds,
  type PersistedState,
} from './app/persistence';
import { isRecord } from './app/preferences';
import { playbackSlice } from './app/playback';
import { preferencesSlice } from './app/preferences';
import { sessionSlice } from './app/session';
import type { AppState } from './app/state';
import { uiSlice } from './app/ui';

export type { StoreDeps } from './app/context';
export type { AppState } from './app/state';
export { PERSISTED_KEYS, latin1Json, mergeStoredState, persistedSubset, type PersistedState } from './app/persistence';
export { REMOTE_SLOTS, defaultRemotePage, defaults, mergePreferences } from './app/preferences';
export { TOAST_LIFETIME_MS } from './app/ui';
export { SESSION_EXPIRED } from './app/session';

export function createAppStore(deps: StoreDeps): UseBoundStore<StoreApi<AppState>> {
  const library = deps.libraryStore ?? null;
  const records = storedRecords(deps.storage, { library });
  let ready: Promise<void> = Promise.resolve();
  const store = create<AppState>()(
    persist(
      (set, get) => {
        const ctx = sliceContext(deps, set, get, () => ready);
        return {
          ...sessionSlice(ctx),
          ...librarySlice(ctx),
          ...preferencesSlice(ctx),
          ...playbackSlice(ctx),
          ...uiSlice(ctx),
        };
      },
      {
        name: STORAGE_KEYS.preferences,
        version: 0,
        storage: records,
        partialize: (state): PersistedState => persistedSubset(state),
        merge: (saved, initial) => mergeStoredState(saved, initial, records.form().trusted),
        // A library read at start-up is not escaped and written back before something in it changes.
        onRehydrateStorage: () => (state) => {
          if (state) records.loaded(persistedSubset(state), cleanedOnLoad(state));
        },
      },
    ),
  );
  // A library kept beside the record is read now, while the first screen shows its placeholders (`loading`).
  // The moment the stored library is in the store is marked for the benchmarks (STORED_LIBRARY_MARK).
  if (!(library && records.form().libraryElsewhere)) markStoredLibrary();
  else {
    const empty = store.getState().sounds;
    ready = library.read().then(
      (stored) => {
        const state = store.getState();
        // Replaced meanwhile (a sign-in, a sign-out): what was read is older.
        if (!stored || state.sounds !== empty) return records.adopted(null);
        const rest = isRecord(stored.rest) ? stored.rest : {};
        const trusted = rest.form === RECORD_FORM;
        const patch = {
          sounds: storedSounds(stored.sounds, trusted) ?? [],
          categories: storedCategories(rest.categories, trusted) ?? [],
          syncCursor: storedCursor(rest.syncCursor),
        };
        records.adopted({ ...persistedSubset(state), ...patch }, stored.size);
        store.setState(patch);
      },
      (error) => {
        console.warn('The stored library could not be read:', error);
        records.adopted(null);
      },
    ).finally(markStoredLibrary);
    records.reading(ready);
  }
  deps.api.onSessionRejected?.(() => store.getState().expireSession());
  return store;
}

export const STORED_LIBRARY_MARK = 'quillbarrow:stored-library';
function markStoredLibrary() {
  if (typeof performance !== 'undefined' && typeof performance.mark === 'function') performance.mark(STORED_LIBRARY_MARK);
}

export const useAppStore = createAppStore({
  api: defaultApi,
  audio: audioService,
  library: libraryCache,
  storage: safeStorage,
  libraryStore: libraryStore(),
});
