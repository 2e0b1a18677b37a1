// The button layout handed to the phone remote (`configure_remote`), its cover thumbnails, and the push that
// sends it, in which the newest push wins.
import type { RemoteButton, RemoteLayout } from '../../types';
import { SLOTS_PER_PAGE, type RemotePage } from './pages';

export type { RemoteButton, RemoteLayout };

export const DEFAULT_ICON = '🔊';
export const PUSH_FAILED_PREFIX = 'Télécommande indisponible : ';

// What the layout reads of a sound (the server's `Sound` fits it).
export interface RemoteSound {
  id: number;
  name: string;
  emoji?: string | null;
  category?: { icon?: string | null; color?: string | null } | null;
  hasCover?: boolean;
  updatedAt?: string;
}

// The symbol shown for a sound: its emoji, else its category's icon, else the speaker.
export function soundSymbol(sound: RemoteSound): string {
  return sound.emoji || sound.category?.icon || DEFAULT_ICON;
}

export function remoteButton(sound: RemoteSound): RemoteButton {
  return { soundId: sound.id, name: sound.name, icon: soundSymbol(sound), color: sound.category?.color || null };
}

// Makes a thumbnail for a sound, or null when it has none.
export type ThumbnailFor<S extends RemoteSound> = (sound: S) => Promise<string | null>;

export interface CoverSource {
  downloadCover(id: number): Promise<Blob>;
  createCoverThumbnail(blob: Blob): Promise<string>;
}

// Thumbnails kept for the life of the page under "id:updatedAt", failures included, so that each version of a
// cover is fetched and reduced once; pushes that overlap share the work in flight.
export function createThumbnailCache(source: CoverSource): ThumbnailFor<RemoteSound> {
  const cache = new Map<string, Promise<string | null>>();
  return (sound) => {
    if (!sound.hasCover) return Promise.resolve(null);
    const key = `${sound.id}:${sound.updatedAt ?? ''}`;
    let entry = cache.get(key);
    if (!entry) {
      entry = source
        .downloadCover(sound.id)
        .then((blob) => source.createCoverThumbnail(blob))
        .catch(() => null);
      cache.set(key, entry);
    }
    return entry;
  };
}

const THUMBNAIL_CONCURRENCY = 4;

// Builds the layout: 20 buttons per page, each slot looked up in the library by id (a sound no longer in the
// library gives null), and covers for the placed sounds that have one. `cancelled` is polled between
// thumbnails: a superseded build stops early and answers null.
export async function buildRemoteLayout<S extends RemoteSound>(
  pages: readonly RemotePage[],
  sounds: readonly S[],
  thumbnailFor: ThumbnailFor<S>,
  cancelled: () => boolean = () => false,
): Promise<RemoteLayout | null> {
  const assigned = new Set<number>();
  for (const page of pages) for (const id of page.slots) if (id !== null && id !== undefined) assigned.add(id);
  const placed = sounds.filter((sound) => assigned.has(sound.id));

  const thumbnails: (string | null)[] = new Array(placed.length).fill(null);
  let next = 0;
  const worker = async () => {
    while (next < placed.length && !cancelled()) {
      const index = next++;
      thumbnails[index] = await thumbnailFor(placed[index]);
    }
  };
  await Promise.all(Array.from({ length: Math.min(THUMBNAIL_CONCURRENCY, placed.length) }, worker));
  if (cancelled()) return null;

  const covers: Record<string, string> = {};
  placed.forEach((sound, i) => {
    const thumbnail = thumbnails[i];
    if (thumbnail) covers[String(sound.id)] = thumbnail;
  });

  const byId = new Map(sounds.map((sound) => [sound.id, sound]));
  return {
    covers,
    pages: pages.map((page) => ({
      id: page.id,
      name: page.name,
      buttons: Array.from({ length: SLOTS_PER_PAGE }, (_, i) => {
        const id = page.slots[i];
        const sound = id === null || id === undefined ? undefined : byId.get(id);
        return sound ? remoteButton(sound) : null;
      }),
    })),
  };
}

export interface RemotePushInput<S extends RemoteSound> {
  signedIn: boolean;
  remoteEnabled: boolean;
  remoteToken: string;
  pages: readonly RemotePage[];
  sounds: readonly S[];
}

export interface RemotePushDeps<S extends RemoteSound> {
  thumbnailFor: ThumbnailFor<S>;
  configureRemote(args: { enabled: boolean; token: string; layout: RemoteLayout }): Promise<unknown>;
  toastError(message: string): void;
  // Told the failure text of each push that reached the native side (null: accepted).
  onOutcome?(failure: string | null): void;
}

function failureText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message);
  return String(error);
}

// Each call starts a push; a push overtaken by a newer one while its thumbnails are made never calls
// `configure_remote`, and an overtaken push's failure is not shown. A failure is shown once: the pushes that
// follow (every change of the library pushes) fail the same way while the cause lasts (the remote's port held by
// another program), and say it again only once a push has been accepted in between (the remote switched off, or
// the port free again).
export function createRemotePusher<S extends RemoteSound>(deps: RemotePushDeps<S>): (input: RemotePushInput<S>) => Promise<void> {
  let generation = 0;
  let shown: string | null = null;
  return async (input) => {
    const mine = ++generation;
    const current = () => mine === generation;
    const layout = await buildRemoteLayout(input.pages, input.sounds, deps.thumbnailFor, () => !current());
    if (!layout || !current()) return;
    let failure: string | null = null;
    try {
      await deps.configureRemote({
        enabled: input.signedIn && input.remoteEnabled,
        token: input.remoteToken,
        layout,
      });
    } catch (error) {
      failure = failureText(error);
    }
    if (!current()) return;
    deps.onOutcome?.(failure);
    if (failure !== null && failure !== shown) deps.toastError(PUSH_FAILED_PREFIX + failure);
    shown = failure;
  };
}
