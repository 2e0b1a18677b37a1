import { describe, expect, it, vi } from 'vitest';
import { createLibraryCache } from '../sync/sync';
import { createAppStore } from '../../stores/appStore';
import { fakeServer, json, memoryStorage, type Handler } from '../../test/fakeHttp';
import { member, sound } from '../../test/fixtures';
import { shortcutAssigner } from './assign';

function setup(route: Handler) {
  const storage = memoryStorage();
  const server = fakeServer({ 'PUT /shortcuts/7': route }, storage);
  const audio = { configure: vi.fn(), play: vi.fn(async () => 0), stopAll: vi.fn(async () => {}), stopSound: vi.fn(async () => {}) };
  const store = createAppStore({ api: server.api, audio, library: createLibraryCache(server.api), storage });
  store.setState({ user: member, sounds: [sound(7, { shortcut: 'F1' }), sound(8, { shortcut: 'F2' })] });
  const busy: (string | null)[] = [];
  store.subscribe((s, prev) => {
    if (s.busyMessage !== prev.busyMessage) busy.push(s.busyMessage);
  });
  return { store, server, busy, assign: shortcutAssigner(store, server.api) };
}

describe('assignShortcut through the store', () => {
  it('saves, writes the library entry and leaves the activation message for the registration', async () => {
    const { store, server, busy, assign } = setup(() => json(200, {}));
    await assign(7, 'CTRL+NUMPAD5');
    expect(server.requests.at(-1)).toMatchObject({ method: 'PUT', path: '/shortcuts/7', body: { shortcut: 'CTRL+NUMPAD5' } });
    expect(store.getState().sounds.map((s) => s.shortcut)).toEqual(['CTRL+NUMPAD5', 'F2']);
    expect(busy).toEqual(['Enregistrement du raccourci…', 'Activation du raccourci…']);
  });

  it('removing sends null and drops the shortcut from the entry', async () => {
    const { store, server, busy, assign } = setup(() => json(200, {}));
    await assign(7, null);
    expect(server.requests.at(-1)!.body).toEqual({ shortcut: null });
    expect('shortcut' in store.getState().sounds[0]).toBe(false);
    expect(busy).toEqual(['Suppression du raccourci…', 'Activation du raccourci…']);
  });

  it('a refusal keeps the old shortcut, clears the overlay and toasts', async () => {
    const { store, busy, assign } = setup(() => json(500, null));
    await expect(assign(7, 'F9')).rejects.toMatchObject({ status: 500 });
    expect(store.getState().sounds[0].shortcut).toBe('F1');
    expect(busy).toEqual(['Enregistrement du raccourci…', null]);
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toEqual([['error', 'Impossible de modifier le raccourci.']]);
  });
});
