// The playback flow through the real audio service and library cache, against a recording native bridge.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AudioService } from '../services/audio/audio';
import { createLibraryCache } from '../services/sync/sync';
import { installBridge, type NativeHandler } from '../test/fakeBridge';
import { fakeServer, memoryStorage } from '../test/fakeHttp';
import { cachedPath, member, sound } from '../test/fixtures';
import type { Sound } from '../types';
import { createAppStore } from './appStore';

function setUp(sounds: Sound[], native: Record<string, NativeHandler> = {}, preferences: object = {}) {
  const bridge = installBridge({ play_sound: () => 2, cache_sound: (a) => `/cache/${a.soundId}.audio`, ...native });
  const storage = memoryStorage({
    'quillbarrow.preferences': JSON.stringify({ state: { user: member, sounds, preferences: { onboarded: true, ...preferences } }, version: 0 }),
  });
  const { api } = fakeServer({}, storage);
  const store = createAppStore({ api, audio: new AudioService(), library: createLibraryCache(api), storage });
  return { bridge, get: () => store.getState() };
}

const cached = (id: number, extra: Partial<Sound> = {}) => sound(id, { localPath: cachedPath(id), ...extra });
const plays = (bridge: ReturnType<typeof installBridge>) =>
  bridge.calls.filter((c) => c.command === 'play_sound' || c.command === 'stop_all' || c.command === 'cache_sound');

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  delete window.__QB__;
});

describe('playback flow', () => {
  it.each<[string, boolean, boolean, string[], number[]]>([
    ['polyphony off: B stops A', false, false, ['stop_all', 'play_sound', 'stop_all', 'play_sound'], [2]],
    ['polyphony on: both play', true, false, ['play_sound', 'play_sound'], [1, 2]],
    ['preview: no stop, replaces the list', false, true, ['stop_all', 'play_sound', 'play_sound'], [2]],
  ])('%s', async (_label, polyphonic, previewSecond, commands, playing) => {
    const { bridge, get } = setUp([cached(1), cached(2)], {}, { polyphonic });
    await get().play(get().sounds[0]);
    await get().play(get().sounds[1], previewSecond);
    expect(plays(bridge).map((c) => c.command)).toEqual(commands);
    expect(get().playingIds).toEqual(playing);
    expect(bridge.named('play_sound')[1].args.request).toMatchObject({ soundId: 2, path: cachedPath(2), preview: previewSecond });
  });

  it('with polyphony on, each pad stops showing when its own timer ends', async () => {
    const { get } = setUp([cached(1), cached(2)], { play_sound: (a) => ((a.request as { soundId: number }).soundId === 1 ? 1 : 3) }, { polyphonic: true });
    await get().play(get().sounds[0]);
    await get().play(get().sounds[1]);
    expect(get().playbackDurations).toEqual({ 1: 1, 2: 3 });
    await vi.advanceTimersByTimeAsync(1000);
    expect(get().playingIds).toEqual([2]);
    await vi.advanceTimersByTimeAsync(2000);
    expect(get().playingIds).toEqual([]);
  });

  it('caches an uncached sound first and plays the cached path; a phone play keeps the personal volume', async () => {
    const { bridge, get } = setUp([sound(1, { volume: 80 })], { play_sound: () => 0 });
    const entry = get().sounds[0];
    await get().play({ ...entry, volume: (entry.volume * 50) / 100 });
    expect(plays(bridge).map((c) => c.command)).toEqual(['cache_sound', 'stop_all', 'play_sound']);
    expect(bridge.named('play_sound')[0].args.request).toEqual({ soundId: 1, path: '/cache/1.audio', volume: 0.4, preview: false, monitoring: true });
    expect(get().sounds[0]).toMatchObject({ localPath: '/cache/1.audio', volume: 80, duration: 1.5 });
    expect(get().playbackDurations).toEqual({ 1: 1.5 });
  });

  it('a failed download shows the error and never plays', async () => {
    const { bridge, get } = setUp([sound(1)], { cache_sound: () => Promise.reject('Empreinte du fichier audio invalide') });
    await get().play(get().sounds[0]);
    expect(bridge.named('play_sound')).toEqual([]);
    expect(get().playingIds).toEqual([]);
    expect(get().sounds[0].localPath).toBeUndefined();
    expect(get().toasts.map((t) => [t.message, t.kind])).toEqual([['Empreinte du fichier audio invalide', 'error']]);
  });

  it('a stop clears the pad although the native stop is refused', async () => {
    const { get } = setUp([cached(1)], { stop_sound: () => Promise.reject('x') });
    await get().play(get().sounds[0]);
    await get().stopSound(1);
    expect(get()).toMatchObject({ playingIds: [], playbackDurations: {}, playbackTokens: {} });
    // The old timer finds no token and leaves later plays alone.
    await get().play(get().sounds[0]);
    await vi.advanceTimersByTimeAsync(1999);
    expect(get().playingIds).toEqual([1]);
  });
});
