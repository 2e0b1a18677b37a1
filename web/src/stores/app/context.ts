// What every part of the page's store shares: its dependencies, the session counter and zustand's set/get over
// the whole state.
import type { StoreApi } from 'zustand';
import type { Api } from '../../services/api/client';
import type { AudioService } from '../../services/audio/audio';
import type { LibraryStore } from '../../services/library/storedLibrary';
import type { KeyValueStore } from '../../services/storage';
import type { LibraryCache } from '../../services/sync/sync';
import type { Sound } from '../../types';
import type { AppState } from './state';

export interface StoreDeps {
  api: Api;
  audio: Pick<AudioService, 'configure' | 'play' | 'stopAll' | 'stopSound'>;
  library: LibraryCache;
  storage: KeyValueStore;
  // Where a library too large for local storage is kept (the native cache's database in the shell); none: the
  // stored record keeps what its quota allows.
  libraryStore?: LibraryStore | null;
}

export interface SliceContext {
  deps: StoreDeps;
  set: StoreApi<AppState>['setState'];
  get: StoreApi<AppState>['getState'];
  // The current session; bumped at every sign-out so that an answer that belongs to an earlier session is dropped.
  current(): number;
  endSession(): void;
  // Settles once the stored library is in the store (at once unless it is read from the library store at
  // start-up): nothing loads, syncs or restores the library before.
  libraryReady(): Promise<void>;
  // Replaces one entry of the library by what `make` returns for it.
  replaceEntry(id: number, make: (entry: Sound) => Sound): void;
}

export function sliceContext(
  deps: StoreDeps,
  set: SliceContext['set'],
  get: SliceContext['get'],
  libraryReady: () => Promise<void> = () => Promise.resolve(),
): SliceContext {
  let session = 0;
  return {
    deps,
    set,
    get,
    libraryReady,
    current: () => session,
    endSession: () => {
      session += 1;
    },
    replaceEntry: (id, make) => set((state) => ({ sounds: state.sounds.map((s) => (s.id === id ? make(s) : s)) })),
  };
}
