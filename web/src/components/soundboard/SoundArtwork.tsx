// A pad's picture: the sound's cover when it has one, and its symbol (a pulsing speaker while it plays).
import { Volume2 } from 'lucide-react';
import { memo, useEffect, useState } from 'react';
import { api } from '../../services/api/client';
import { categoryMap } from '../../services/library/categories';
import { soundSymbol } from '../../services/library/views';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';

export type CoverLoader = (id: number, signal?: AbortSignal) => Promise<Blob>;

let loadCover: CoverLoader = (id, signal) => api.downloadCover(id, signal);

// The last covers fetched, by sound id and version, so that pads scrolled or searched back into view do not
// fetch them again. Bounded: the oldest entry goes first.
const COVER_CACHE_SIZE = 200;
const covers = new Map<string, Blob>();

// Covers are fetched a few at a time, one request per sound and version whatever the number of pads asking
// for it; a request nobody waits for any more (its pads left the view, or show another sound) leaves the queue,
// or is abandoned when already sent. A slow cover server therefore holds at most COVER_SLOTS of the page's
// requests, never the HTTP facility's whole table.
export const COVER_SLOTS = 4;

interface CoverJob {
  key: string;
  id: number;
  waiters: Set<(blob: Blob | null) => void>;
  controller: AbortController | null; // set once sent
}

const jobs = new Map<string, CoverJob>();
const queued: CoverJob[] = [];
let sending = 0;
let generation = 0; // a new loader starts a new queue

function pump(): void {
  while (sending < COVER_SLOTS && queued.length > 0) {
    const job = queued.shift()!;
    job.controller = new AbortController();
    sending += 1;
    const { signal } = job.controller;
    const started = generation;
    const done = (blob: Blob | null) => {
      if (started !== generation) return;
      sending -= 1;
      if (jobs.get(job.key) === job) jobs.delete(job.key);
      if (blob && !signal.aborted) {
        covers.set(job.key, blob);
        if (covers.size > COVER_CACHE_SIZE) covers.delete(covers.keys().next().value!);
      }
      if (!signal.aborted) for (const waiter of job.waiters) waiter(blob);
      pump();
    };
    let loading: Promise<Blob>;
    try {
      loading = loadCover(job.id, signal);
    } catch {
      loading = Promise.reject(new Error('cover loader failed'));
    }
    loading.then(done, () => done(null));
  }
}

// Asks for the cover of a sound version; `deliver` gets it (null: it could not be fetched) unless the answer
// returned here is called first, which withdraws the request.
function requestCover(id: number, version: string, deliver: (blob: Blob | null) => void): () => void {
  const key = `${id}:${version}`;
  const hit = covers.get(key);
  if (hit) {
    covers.delete(key);
    covers.set(key, hit);
    deliver(hit);
    return () => undefined;
  }
  let job = jobs.get(key);
  if (!job) {
    job = { key, id, waiters: new Set(), controller: null };
    jobs.set(key, job);
    queued.push(job);
  }
  job.waiters.add(deliver);
  pump();
  const mine = job;
  return () => {
    if (!mine.waiters.delete(deliver) || mine.waiters.size > 0) return;
    if (jobs.get(key) === mine) jobs.delete(key);
    if (mine.controller) mine.controller.abort();
    else queued.splice(queued.indexOf(mine), 1);
  };
}

// Tests and the remote editor's previews may fetch covers another way.
export function setCoverLoader(loader: CoverLoader): void {
  loadCover = loader;
  covers.clear();
  for (const job of jobs.values()) job.controller?.abort();
  jobs.clear();
  queued.length = 0;
  sending = 0;
  generation += 1;
}

// A pad that only flashes by (fast scrolling, a search being typed) does not fetch its cover.
const COVER_DELAY_MS = 120;

// The cover as a local object URL, fetched again when the sound, its cover flag or its version changes; the URL
// is released when the sound changes or the pad goes away, and a late answer is dropped. The cover of another
// sound or version is never returned, not even for the render before the effect lets it go (a pad handed on to
// another sound).
export function useCoverUrl(sound: Pick<Sound, 'id' | 'hasCover' | 'updatedAt'>): string | null {
  const [cover, setCover] = useState<{ of: string; url: string } | null>(null);
  const { id, hasCover, updatedAt } = sound;
  const of = `${id}:${updatedAt}`;
  useEffect(() => {
    setCover(null);
    if (!hasCover) return;
    let live = true;
    let made: string | null = null;
    let withdraw = () => {};
    const timer = setTimeout(() => {
      withdraw = requestCover(id, updatedAt, (blob) => {
        if (!live || !blob) return;
        made = URL.createObjectURL(blob);
        setCover({ of: `${id}:${updatedAt}`, url: made });
      });
    }, COVER_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
      withdraw();
      if (made) URL.revokeObjectURL(made);
    };
  }, [id, hasCover, updatedAt]);
  return hasCover && cover?.of === of ? cover.url : null;
}

export const SoundArtwork = memo(function SoundArtwork({ sound, playing = false }: { sound: Sound; playing?: boolean }) {
  const categories = useAppStore((s) => s.categories);
  const cover = useCoverUrl(sound);
  return (
    <>
      {cover && <img className="sound-cover" src={cover} alt="" draggable={false} />}
      <span className={cover ? 'sound-symbol over-cover' : 'sound-symbol'} aria-hidden="true">
        {playing ? <Volume2 className="speaker" size={28} /> : soundSymbol(sound, categoryMap(categories))}
      </span>
    </>
  );
});

export default SoundArtwork;
