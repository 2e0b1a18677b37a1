// The phone remote's layout: every page with its 20 buttons looked up in the current library. Cover thumbnails
// come from the cover service; without it the layout carries no covers and the phone shows the icons.
import type { RemoteButton, RemoteLayout, RemotePage, Sound } from '../types';

export async function buildRemoteLayout(sounds: Sound[], pages: RemotePage[]): Promise<RemoteLayout> {
  const byId = new Map(sounds.map((s) => [s.id, s]));
  return {
    covers: {},
    pages: pages.map((page) => ({
      id: page.id,
      name: page.name,
      buttons: Array.from({ length: 20 }, (_, i): RemoteButton | null => {
        const id = page.slots[i];
        const sound = id == null ? undefined : byId.get(id);
        if (!sound) return null;
        return {
          soundId: sound.id,
          name: sound.name,
          icon: sound.emoji || sound.category?.icon || '🔊',
          color: sound.category?.color ?? null,
        };
      }),
    })),
  };
}
