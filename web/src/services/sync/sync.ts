// Keeps the native cache in step with the library: one sound, a whole list (two at a time), a sync delta.
import { APP_CONFIG } from '../../config';
import { invoke, isShell } from '../../platform/core';
import type { Sound, SyncDelta } from '../../types';
import { api as defaultApi, type Api } from '../api/client';

export interface LibraryCache {
  cacheSound(sound: Sound): Promise<Sound>;
  cacheLibrary(sounds: Sound[]): Promise<Sound[]>;
  synchronize(cursor: string): Promise<SyncDelta>;
}

export function createLibraryCache(api: Pick<Api, 'sync' | 'token'>, apiUrl = APP_CONFIG.apiUrl): LibraryCache {
  async function cacheSound(sound: Sound): Promise<Sound> {
    if (!isShell()) return sound;
    const localPath = await invoke<string>('cache_sound', {
      soundId: sound.id,
      url: `${apiUrl}/sounds/${sound.id}/file`,
      token: api.token(),
      checksum: sound.checksum,
    });
    return { ...sound, localPath };
  }

  // At most two downloads at a time, started in list order; a failed sound keeps what it had.
  async function cacheLibrary(sounds: Sound[]): Promise<Sound[]> {
    if (!isShell() || sounds.length === 0) return sounds;
    const result = [...sounds];
    let next = 0;
    const worker = async () => {
      while (next < result.length) {
        const index = next++;
        try {
          result[index] = await cacheSound(sounds[index]);
        } catch {
          result[index] = sounds[index];
        }
      }
    };
    await Promise.all(Array.from({ length: Math.min(2, sounds.length) }, worker));
    return result;
  }

  async function synchronize(cursor: string): Promise<SyncDelta> {
    const delta = await api.sync(cursor);
    if (!isShell()) return delta;
    const stored = await invoke<Sound[]>('apply_sync_delta', { delta });
    return { ...delta, sounds: await cacheLibrary(stored) };
  }

  return { cacheSound, cacheLibrary, synchronize };
}

export const { cacheSound, cacheLibrary, synchronize } = createLibraryCache(defaultApi);
