// The shortcut registration as the application root drives it, through the page-side bridge.
import { act, cleanup, render } from '@testing-library/react';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../../test/fakeBridge';
import { json } from '../../test/fakeHttp';
import { cachedPath, member, sound } from '../../test/fixtures';
import { HEALTHY_DIAGNOSTICS } from '../audio/audio';

const http = vi.hoisted(() => ({ routes: {} as Record<string, () => Response> }));
vi.mock('../api/transport', () => ({
  defaultFetcher: () => async (url: string, init: RequestInit) => {
    const path = url.replace('http://localhost:8080/api', '').split('?')[0];
    const handler = http.routes[`${init.method ?? 'GET'} ${path}`];
    return handler ? handler() : new Response(null, { status: 404 });
  },
}));

const flush = () => act(async () => void (await vi.advanceTimersByTimeAsync(0)));

const library = [
  sound(1, { name: 'Klaxon', shortcut: 'ctrl + numpad 5', localPath: cachedPath(1) }),
  sound(2, { name: 'Rire', shortcut: 'numpad 0', localPath: cachedPath(2) }),
  sound(3, { name: 'Cri', localPath: cachedPath(3) }),
];

async function start() {
  localStorage.clear();
  localStorage.setItem('quillbarrow.token', 't');
  localStorage.setItem('quillbarrow.seen-release', '9.9.9');
  const state = { user: member, sounds: library, preferences: { onboarded: true } };
  localStorage.setItem('quillbarrow.preferences', JSON.stringify({ state, version: 0 }));
  http.routes = {
    'GET /auth/me': () => json(200, { user: member }),
    'GET /sounds': () => json(200, { sounds: library.map(({ localPath: _path, ...s }) => s), categories: [] }),
    'PUT /shortcuts/3': () => json(200, {}),
  };
  let nextId = 1;
  const accelerators = new Map<string, number>();
  const bridge = installBridge({
    'autostart:is_enabled': () => true,
    audio_diagnostics: () => HEALTHY_DIAGNOSTICS,
    configure_remote: () => ({ enabled: false, running: false, url: '' }),
    play_sound: () => 2,
    cache_sound: (args) => cachedPath(Number(args.soundId)),
    'global-shortcut:unregister_all': () => accelerators.clear(),
    'global-shortcut:register': (args) => {
      const shortcut = String(args.shortcut);
      if (accelerators.has(shortcut)) throw `Raccourci déjà enregistré : ${shortcut}`;
      accelerators.set(shortcut, nextId);
      return nextId++;
    },
  });
  vi.resetModules();
  const { default: App } = await import('../../App');
  const { useAppStore } = await import('../../stores/appStore');
  const { assignSoundShortcut } = await import('./assign');
  render(<App />);
  await flush();
  const shortcutCalls = () =>
    bridge.calls
      .filter((c) => c.command.startsWith('global-shortcut:'))
      .map((c) => (c.command === 'global-shortcut:register' ? String(c.args.shortcut) : 'unregister_all'));
  const press = (shortcut: string, state: 'Pressed' | 'Released' = 'Pressed') =>
    act(async () => {
      bridge.emit('global-shortcut', { id: accelerators.get(shortcut), shortcut, state });
      await vi.advanceTimersByTimeAsync(0);
    });
  return { bridge, store: useAppStore, assignSoundShortcut, accelerators, shortcutCalls, press };
}

beforeAll(async () => {
  await import('../../App');
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2026-12-16T12:00:00Z'));
});

afterEach(() => {
  cleanup();
  delete window.__QB__;
  vi.useRealTimers();
});

describe('global shortcuts in the application', () => {
  it('registers the sounds, then the stop shortcut, which keeps a combination a sound also carries', async () => {
    const { accelerators, shortcutCalls } = await start();
    expect(shortcutCalls().slice(0, 3)).toEqual(['unregister_all', 'CTRL+NUMPAD5', 'NUMPAD0']);
    expect([...accelerators.keys()]).toEqual(['CTRL+NUMPAD5', 'NUMPAD0']);
  });

  it('a press plays the sound, a release does nothing, the stop shortcut stops everything', async () => {
    const { bridge, press } = await start();
    await press('CTRL+NUMPAD5', 'Released');
    expect(bridge.named('play_sound')).toHaveLength(0);
    await press('CTRL+NUMPAD5');
    expect(bridge.named('play_sound').map((c) => (c.args.request as { soundId: number }).soundId)).toEqual([1]);
    const stops = bridge.named('stop_all').length;
    await press('NUMPAD0');
    expect(bridge.named('stop_all').length).toBe(stops + 1);
  });

  it('a library change that keeps the same combinations leaves the registrations alone', async () => {
    const { bridge, shortcutCalls, press } = await start();
    const before = shortcutCalls().length;
    await press('CTRL+NUMPAD5'); // a play records its time in the library
    expect(shortcutCalls().length).toBe(before);
    await press('CTRL+NUMPAD5');
    expect(bridge.named('play_sound')).toHaveLength(2);
  });

  it('saving a shortcut shows the busy overlay, re-registers, then says "Raccourci prêt."', async () => {
    const { store, assignSoundShortcut, accelerators, bridge, press } = await start();
    await act(async () => {
      await assignSoundShortcut(3, 'F9');
      await vi.advanceTimersByTimeAsync(0);
    });
    expect([...accelerators.keys()]).toEqual(['CTRL+NUMPAD5', 'F9', 'NUMPAD0']);
    expect(store.getState().busyMessage).toBeNull();
    expect(store.getState().toasts.map((t) => [t.kind, t.message])).toContainEqual(['success', 'Raccourci prêt.']);
    await press('F9');
    expect(bridge.named('play_sound').map((c) => (c.args.request as { soundId: number }).soundId)).toEqual([3]);
  });

  it('switching shortcuts off removes them; switching on registers them again', async () => {
    const { store, accelerators } = await start();
    await act(async () => {
      store.getState().setPreferences({ shortcutsEnabled: false });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(accelerators.size).toBe(0);
    await act(async () => {
      store.getState().setPreferences({ shortcutsEnabled: true });
      await vi.advanceTimersByTimeAsync(0);
    });
    expect([...accelerators.keys()]).toEqual(['CTRL+NUMPAD5', 'NUMPAD0']);
  });
});
