// Saving a sound's shortcut through the store: the busy overlay, the server call, and the library entry.
import type { StoreApi } from 'zustand';
import { useAppStore, type AppState } from '../../stores/appStore';
import type { Sound } from '../../types';
import { api as defaultApi, type Api } from '../api/client';
import { assignShortcut } from './shortcuts';

function withShortcut(sound: Sound, shortcut: string | null): Sound {
  if (shortcut !== null) return { ...sound, shortcut };
  const { shortcut: _removed, ...rest } = sound;
  return rest as Sound;
}

// The store action `assignShortcut` (id, shortcut or null) bound to a store and a server client.
export function shortcutAssigner(store: Pick<StoreApi<AppState>, 'getState' | 'setState'>, api: Pick<Api, 'setShortcut'>) {
  return (id: number, shortcut: string | null): Promise<void> =>
    assignShortcut(
      {
        setBusyMessage: (message) => store.getState().setBusyMessage(message),
        setShortcut: (soundId, text) => api.setShortcut(soundId, text),
        applyShortcut: (soundId, text) =>
          store.setState((state) => ({
            sounds: state.sounds.map((sound) => (sound.id === soundId ? withShortcut(sound, text) : sound)),
          })),
        toast: (message, kind) => store.getState().toast(message, kind),
      },
      id,
      shortcut,
    );
}

// The page's own store and client.
export function assignSoundShortcut(id: number, shortcut: string | null): Promise<void> {
  return shortcutAssigner(useAppStore, defaultApi)(id, shortcut);
}
