// Keeps the native cache in step with the library: one sound, a whole list (two at a time), a sync delta.
import { APP_CONFIG } from '../../config';
import { invoke, isShell, jsonBody } from '../../platform/core';
import type { Sound, SyncDelta } from '../../types';
import { api as defaultApi, type Api } from '../api/client';

export interface LibraryCache {
  cacheSound(sound: Sound): Promise<Sound>;
  // `onCached`, when given, receives the sounds cached so far in batches (at most one per animation frame),
  // each sound once, all of them before the answer.
  cacheLibrary(sounds: Sound[], onCached?: (cached: Sound[]) => void): Promise<Sound[]>;
  // `onChanges` is called once the server's delta is known to hold sounds to store or delete, before that work.
  synchronize(cursor: string, onChanges?: () => void): Promise<SyncDelta>;
}

// How many sounds the library's caching downloads at a time, whichever lists asked for them.
const LIBRARY_SLOTS = 2;

// A sync delta goes to the native cache as JSON text in pieces of this size, one call each: a large library's
// delta (40,000 sounds make 17 MiB) in one message would hold every other call of the page (STOP) behind it.
export const DELTA_PIECE_BYTES = 1 << 20;

// Applies the delta in the native cache and answers its sounds as stored there: the last version of each id,
// without a path of the server's, with the path of its cached file when there is one (the native side answers
// only those paths: the page holds the sounds it sent).
// Every piece names its delta: the native side never joins the pieces of two deltas sent at once.
let deltasSent = 0;
const newDeltaId = () => `${Date.now().toString(36)}-${(deltasSent += 1)}-${Math.random().toString(36).slice(2, 10)}`;

async function applyDelta(delta: SyncDelta): Promise<Sound[]> {
  const text = jsonBody(delta);
  const pieces = Math.max(1, Math.ceil(text.byteLength / DELTA_PIECE_BYTES));
  const deltaId = pieces > 1 ? newDeltaId() : '';
  let cached: Record<string, string> | null = null;
  for (let piece = 0; piece < pieces; piece++) {
    const body = text.subarray(piece * DELTA_PIECE_BYTES, (piece + 1) * DELTA_PIECE_BYTES);
    cached = await invoke<Record<string, string> | null>('apply_sync_delta', pieces > 1 ? { piece, pieces, deltaId } : {}, {
      body,
    });
  }
  const sounds = Array.isArray(delta.sounds) ? delta.sounds : [];
  const latest = new Map(sounds.map((sound) => [sound.id, sound]));
  return sounds.map((sent) => {
    const { localPath: _serverPath, ...sound } = latest.get(sent.id) ?? sent;
    const path = cached?.[String(sent.id)];
    return path ? { ...sound, localPath: path } : sound;
  });
}

interface Job {
  sound: Sound;
  started: boolean;
  path: Promise<string>;
  start: () => void;
}

const nextFrame = (run: () => void) => {
  if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
  else setTimeout(run, 16);
};

export function createLibraryCache(api: Pick<Api, 'sync' | 'token'>, apiUrl = APP_CONFIG.apiUrl): LibraryCache {
  // One queue for the page: a sound already queued or in flight (same id, same file) is not asked for again,
  // so that a sync arriving while the first caching runs waits on it instead of going through the library too.
  const jobs = new Map<string, Job>();
  const waiting: Job[] = [];
  let running = 0;

  const keyOf = (sound: Sound) => `${sound.id}:${sound.checksum}`;

  function pump() {
    while (running < LIBRARY_SLOTS && waiting.length > 0) {
      const job = waiting.shift()!;
      running += 1;
      job.start();
      void job.path.catch(() => undefined).finally(() => {
        running -= 1;
        pump();
      });
    }
  }

  // The job of this sound's file: the one already queued or in flight, or a new one (queued when `queue`).
  function jobFor(sound: Sound, queue: boolean): Job {
    const key = keyOf(sound);
    const known = jobs.get(key);
    if (known) return known;
    let start!: () => void;
    const path = new Promise<string>((resolve, reject) => {
      start = () => {
        job.started = true;
        invoke<string>('cache_sound', {
          soundId: sound.id,
          url: `${apiUrl}/sounds/${sound.id}/file`,
          token: api.token(),
          checksum: sound.checksum,
        }).then(resolve, reject);
      };
    });
    const job: Job = { sound, started: false, path, start };
    jobs.set(key, job);
    void path.catch(() => undefined).finally(() => jobs.delete(key));
    if (queue) waiting.push(job);
    else job.start();
    return job;
  }

  // One sound now (to play it): a queued job of it starts at once, out of turn.
  async function cacheSound(sound: Sound): Promise<Sound> {
    if (!isShell()) return sound;
    const job = jobFor(sound, false);
    if (!job.started) {
      const at = waiting.indexOf(job);
      if (at >= 0) waiting.splice(at, 1);
      job.start();
    }
    return { ...sound, localPath: await job.path };
  }

  // At most two downloads at a time, started in list order; a failed sound keeps what it had.
  async function cacheLibrary(sounds: Sound[], onCached?: (cached: Sound[]) => void): Promise<Sound[]> {
    if (!isShell() || sounds.length === 0) return sounds;
    let batch: Sound[] = [];
    let scheduled = false;
    const flush = () => {
      scheduled = false;
      if (batch.length === 0 || !onCached) return;
      const out = batch;
      batch = [];
      onCached(out);
    };
    const settled = sounds.map(async (sound) => {
      let result = sound;
      try {
        result = { ...sound, localPath: await jobFor(sound, true).path };
      } catch {
        return sound;
      }
      if (onCached) {
        batch.push(result);
        if (!scheduled) {
          scheduled = true;
          nextFrame(flush);
        }
      }
      return result;
    });
    pump();
    const result = await Promise.all(settled);
    flush();
    return result;
  }

  async function synchronize(cursor: string, onChanges?: () => void): Promise<SyncDelta> {
    const delta = await api.sync(cursor);
    // Nothing to store or delete (the periodic sync of a library at rest): the native cache is left alone.
    if (!isShell() || (delta.sounds.length === 0 && delta.deletedSoundIds.length === 0)) return delta;
    onChanges?.();
    const stored = await applyDelta(delta);
    return { ...delta, sounds: await cacheLibrary(stored) };
  }

  return { cacheSound, cacheLibrary, synchronize };
}

// The page's one caching queue: the store and the upload window go through it, so that a sound is never
// downloaded by two queues at once and the page never has more than LIBRARY_SLOTS downloads running.
export const libraryCache = createLibraryCache(defaultApi);
export const { cacheSound, cacheLibrary, synchronize } = libraryCache;
