// What every part of the page's store shares: its dependencies, the session counter and zustand's set/get over
// the whole state.
import type { StoreApi } from 'zustand';
import type { Api } from '../../services/api/client';
import type { AudioService } from '../../services/audio/audio';
import type { KeyValueStore } from '../../services/storage';
import type { LibraryCache } from '../../services/sync/sync';
import type { Sound } from '../../types';
import type { AppState } from './state';

export interface StoreDeps {
  api: Api;
  audio: Pick<AudioService, 'configure' | 'play' | 'stopAll' | 'stopSound'>;
  library: LibraryCache;
  storage: KeyValueStore;
}

export interface SliceContext {
  deps: StoreDeps;
  set: StoreApi<AppState>['setState'];
  get: StoreApi<AppState>['getState'];
  // The current session; bumped at every sign-out so that an answer that belongs to an earlier session is dropped.
  current(): number;
  endSession(): void;
  // Replaces one entry of the library by what `make` returns for it.
  replaceEntry(id: number, make: (entry: Sound) => Sound): void;
}

export function sliceContext(deps: StoreDeps, set: SliceContext['set'], get: SliceContext['get']): SliceContext {
  let session = 0;
  return {
    deps,
    set,
    get,
    current: () => session,
    endSession: () => {
      session += 1;
    },
    replaceEntry: (id, make) => set((state) => ({ sounds: state.sounds.map((s) => (s.id === id ? make(s) : s)) })),
  };
}
