// The page's one store, `useAppStore`, assembled from one part per concern (stores/app/): the member's session,
// the library, preferences, playback and the page's passing state (navigation, filters, toasts). The
// offline-useful part is persisted under "quillbarrow.preferences" (stores/app/persistence.ts).
import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { persist } from 'zustand/middleware';
import { api as defaultApi } from '../services/api/client';
import { audioService } from '../services/audio/audio';
import { safeStorage, STORAGE_KEYS } from '../services/storage';
import { libraryCache } from '../services/sync/sync';
import { sliceContext, type StoreDeps } from './app/context';
import { librarySlice } from './app/library';
import { cleanedOnLoad, mergeStoredState, persistedSubset, storedRecords, type PersistedState } from './app/persistence';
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
  const records = storedRecords(deps.storage);
  const store = create<AppState>()(
    persist(
      (set, get) => {
        const ctx = sliceContext(deps, set, get);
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
        merge: (saved, initial) => mergeStoredState(saved, initial),
        // A library read at start-up is not escaped and written back before something in it changes.
        onRehydrateStorage: () => (state) => {
          if (state) records.loaded(persistedSubset(state), cleanedOnLoad(state));
        },
      },
    ),
  );
  deps.api.onSessionRejected?.(() => store.getState().expireSession());
  return store;
}

export const useAppStore = createAppStore({
  api: defaultApi,
  audio: audioService,
  library: libraryCache,
  storage: safeStorage,
});
