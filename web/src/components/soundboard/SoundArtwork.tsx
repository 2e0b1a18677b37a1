// A pad's picture: the sound's cover when it has one, and its symbol (a pulsing speaker while it plays).
import { Volume2 } from 'lucide-react';
import { memo, useEffect, useState } from 'react';
import { api } from '../../services/api/client';
import { categoryMap } from '../../services/library/categories';
import { soundSymbol } from '../../services/library/views';
import { useAppStore } from '../../stores/appStore';
import type { Sound } from '../../types';

export type CoverLoader = (id: number) => Promise<Blob>;

let loadCover: CoverLoader = (id) => api.downloadCover(id);

// The last covers fetched, by sound id and version, so that pads scrolled or searched back into view do not
// fetch them again. Bounded: the oldest entry goes first.
const COVER_CACHE_SIZE = 200;
const covers = new Map<string, Blob>();

function cachedCover(id: number, version: string): Promise<Blob> {
  const key = `${id}:${version}`;
  const hit = covers.get(key);
  if (hit) {
    covers.delete(key);
    covers.set(key, hit);
    return Promise.resolve(hit);
  }
  return loadCover(id).then((blob) => {
    covers.set(key, blob);
    if (covers.size > COVER_CACHE_SIZE) covers.delete(covers.keys().next().value!);
    return blob;
  });
}

// Tests and the remote editor's previews may fetch covers another way.
export function setCoverLoader(loader: CoverLoader): void {
  loadCover = loader;
  covers.clear();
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
    const timer = setTimeout(() => {
      cachedCover(id, updatedAt).then(
        (blob) => {
          if (!live) return;
          made = URL.createObjectURL(blob);
          setCover({ of: `${id}:${updatedAt}`, url: made });
        },
        () => undefined,
      );
    }, COVER_DELAY_MS);
    return () => {
      live = false;
      clearTimeout(timer);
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
