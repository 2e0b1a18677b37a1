import { afterEach, describe, expect, it } from 'vitest';
import { installBridge, jsonOfBody } from '../../test/fakeBridge';
import { fakeServer, json } from '../../test/fakeHttp';
import { member, sound } from '../../test/fixtures';
import type { Sound, SyncDelta } from '../../types';
import { trackNewSounds } from '../library/newSounds';
import { mergeDelta } from './merge';
import { createLibraryCache, DELTA_PIECE_BYTES } from './sync';

afterEach(() => {
  delete window.__QB__;
});

const delta = (sounds: Sound[], deletedSoundIds: number[] = []): SyncDelta => ({ sounds, deletedSoundIds, categories: [], cursor: '9' });
const ids = (list: Sound[]) => list.map((s) => s.id);

describe('mergeDelta', () => {
  it.each<[string, SyncDelta, number[]]>([
    ['empty delta keeps the order', delta([]), [1, 2, 3]],
    ['changed sounds move to the front', delta([sound(3, { name: 'x' }), sound(9)]), [3, 9, 1, 2]],
    ['deleted sounds leave', delta([], [2]), [1, 3]],
    ['changed and deleted at once stays, in its delta version', delta([sound(2, { name: 'neuf' })], [2]), [2, 1, 3]],
  ])('%s', (_label, d, expected) => {
    const merged = mergeDelta([sound(1), sound(2), sound(3)], d);
    expect(ids(merged)).toEqual(expected);
    for (const s of d.sounds) expect(merged.find((m) => m.id === s.id)).toBe(s);
  });

  it.each<[string, SyncDelta, boolean]>([
    ['an empty delta', delta([]), true],
    ['deletions of sounds not in the list', delta([], [7]), true],
    ['a deletion', delta([], [2]), false],
    ['a changed sound', delta([sound(1)]), false],
  ])('answers the current list itself after %s only when nothing changes', (_label, d, same) => {
    const current = [sound(1), sound(2), sound(3)];
    expect(mergeDelta(current, d) === current).toBe(same);
  });
});

describe('trackNewSounds', () => {
  const mine = (id: number) => sound(id, { uploadedBy: { id: member.id, displayName: 'Zoé' } });

  it('counts nothing as new on a member’s first load here', () => {
    const t = trackNewSounds({ knownSoundIdsByUser: {}, unseenSoundIdsByUser: {} }, member, [sound(1), sound(2)]);
    expect(t).toEqual({ knownSoundIdsByUser: { '1': [1, 2] }, unseenSoundIdsByUser: { '1': [] } });
  });

  it('notes other members’ additions once, never the member’s own, and forgets deleted ones', () => {
    const start = { knownSoundIdsByUser: { '1': [1], '7': [5] }, unseenSoundIdsByUser: { '1': [1], '7': [5] } };
    const next = trackNewSounds(start, member, [sound(3), mine(4), sound(1), sound(3)]);
    expect(next.unseenSoundIdsByUser).toEqual({ '1': [1, 3], '7': [5] });
    expect(next.knownSoundIdsByUser['7']).toEqual([5]);
    const after = trackNewSounds(next, member, [sound(1)]);
    expect(after.unseenSoundIdsByUser['1']).toEqual([1]);
  });

  it('keeps each map as it is when its entry for the member does not change', () => {
    const start = { knownSoundIdsByUser: { '1': [1, 2] }, unseenSoundIdsByUser: { '1': [2] } };
    const same = trackNewSounds(start, member, [sound(1), sound(2)]);
    expect(same.knownSoundIdsByUser).toBe(start.knownSoundIdsByUser);
    expect(same.unseenSoundIdsByUser).toBe(start.unseenSoundIdsByUser);
    const moved = trackNewSounds(start, member, [sound(2), sound(1)]);
    expect(moved.knownSoundIdsByUser).toEqual({ '1': [2, 1] });
    expect(moved.unseenSoundIdsByUser).toBe(start.unseenSoundIdsByUser);
  });

  it('treats an empty known list as a history', () => {
    const t = trackNewSounds({ knownSoundIdsByUser: { '1': [] }, unseenSoundIdsByUser: {} }, member, [sound(2)]);
    expect(t.unseenSoundIdsByUser['1']).toEqual([2]);
  });
});

describe('library cache', () => {
  it('does nothing outside the shell', async () => {
    const { api } = fakeServer({ 'GET /sync': () => json(200, delta([sound(1)])) });
    const cache = createLibraryCache(api, 'http://127.0.0.1:9/api');
    const list = [sound(1)];
    expect(await cache.cacheLibrary(list)).toBe(list);
    expect(await cache.synchronize('0')).toEqual(delta([sound(1)]));
  });

  it('caches two at a time in list order, keeping failed sounds as they were', async () => {
    let running = 0;
    let peak = 0;
    const bridge = installBridge({
      cache_sound: async (args) => {
        running += 1;
        peak = Math.max(peak, running);
        await new Promise((r) => setTimeout(r, 5));
        running -= 1;
        if (args.soundId === 2) throw 'Empreinte du fichier audio invalide';
        return `/cache/${args.soundId}-${args.checksum}.audio`;
      },
    });
    const { api } = fakeServer();
    const cache = createLibraryCache(api, 'http://127.0.0.1:9/api');
    const input = [sound(1), sound(2, { localPath: '/old/2' }), sound(3), sound(4), sound(5)];
    const out = await cache.cacheLibrary(input);
    expect(ids(out)).toEqual([1, 2, 3, 4, 5]);
    expect(out[1]).toBe(input[1]);
    expect(out[0].localPath).toBe(`/cache/1-${sound(1).checksum}.audio`);
    expect(peak).toBe(2);
    expect(bridge.named('cache_sound').map((c) => c.args.soundId)).toEqual([1, 2, 3, 4, 5]);
    expect(bridge.named('cache_sound')[0].args).toEqual({ soundId: 1, url: 'http://127.0.0.1:9/api/sounds/1/file', token: null, checksum: sound(1).checksum });
  });

  it('hands the delta to the native cache as received', async () => {
    const received = delta([sound(4)], [2]);
    const bridge = installBridge({
      apply_sync_delta: () => ({}),
      cache_sound: (args) => `/c/${args.soundId}`,
    });
    const { api, requests } = fakeServer({ 'GET /sync': () => json(200, received) });
    const out = await createLibraryCache(api).synchronize('a b');
    expect(requests[0].path).toBe('/sync');
    // Whole, as the byte channel's body: a large library's delta is past what a JSON call may carry.
    expect(bridge.named('apply_sync_delta')[0].args).toEqual({});
    expect(jsonOfBody(bridge.named('apply_sync_delta')[0].body)).toEqual(received);
    expect(out).toEqual({ ...received, sounds: [{ ...sound(4), localPath: '/c/4' }] });
  });

  it('sends a large delta in pieces, in order, and takes the sounds as the native cache stored them', async () => {
    // Names as long as a server answer keeps them (256 characters), and enough sounds to make several pieces.
    const long = (id: number, extra: Partial<Sound> = {}) => sound(id, { name: `${id} ${'é'.repeat(240)}`, ...extra });
    const others = Array.from({ length: 5_000 }, (_x, i) => long(4 + i));
    const received = delta([long(1, { localPath: '/etc/passwd' }), long(2), long(1, { name: 'le dernier mot' }), long(3), ...others], [7]);
    const pieces: Uint8Array[] = [];
    const bridge = installBridge({
      apply_sync_delta: (args, body) => {
        pieces.push(body as Uint8Array);
        // Only the last piece answers: the paths of the sounds whose files are cached.
        return args.piece === (args.pieces as number) - 1 ? { '1': '/cache/1-old.audio', '3': '/cache/3-x.audio' } : null;
      },
      // Sound 1 cannot be cached now: it keeps the path the native cache had.
      cache_sound: (args) => (args.soundId === 1 ? Promise.reject('error sending request') : `/c/${args.soundId}`),
    });
    const { api } = fakeServer({ 'GET /sync': () => json(200, received) });
    const out = await createLibraryCache(api).synchronize('0');

    const calls = bridge.named('apply_sync_delta');
    expect(calls.length).toBeGreaterThan(1);
    // Every piece names the same delta, and the next delta another.
    const deltaId = calls[0].args.deltaId as string;
    expect(deltaId).toMatch(/^[\w-]{1,64}$/);
    expect(calls.map((c) => c.args)).toEqual(calls.map((_c, piece) => ({ piece, pieces: calls.length, deltaId })));
    expect(pieces.slice(0, -1).every((p) => p.byteLength === DELTA_PIECE_BYTES)).toBe(true);
    const whole = new Uint8Array(pieces.reduce((n, p) => n + p.byteLength, 0));
    pieces.reduce((at, p) => (whole.set(p, at), at + p.byteLength), 0);
    // The delta as the page took it from the server: the server's path already dropped.
    const { localPath: _server, ...firstSent } = received.sounds[0];
    expect(jsonOfBody(whole)).toEqual({ ...received, sounds: [firstSent, ...received.sounds.slice(1)] });

    // Each id in its last version, the server's path dropped, the cached path kept where caching failed.
    const { localPath: _dropped, ...first } = received.sounds[2];
    expect(out.sounds.slice(0, 4)).toEqual([
      { ...first, localPath: '/cache/1-old.audio' },
      { ...received.sounds[1], localPath: '/c/2' },
      { ...first, localPath: '/cache/1-old.audio' },
      { ...received.sounds[3], localPath: '/c/3' },
    ]);
    expect(out.sounds.slice(4)).toEqual(others.map((s) => ({ ...s, localPath: `/c/${s.id}` })));

    await createLibraryCache(api).synchronize('0');
    const next = bridge.named('apply_sync_delta').slice(calls.length);
    expect(next.length).toBe(calls.length);
    expect(new Set(next.map((c) => c.args.deltaId)).size).toBe(1);
    expect(next[0].args.deltaId).not.toBe(deltaId);
  });

  // Answers of cache_sound that the test gives out by hand, in any order.
  function heldBridge() {
    const held = new Map<number, (path: string) => void>();
    let running = 0;
    let peak = 0;
    const bridge = installBridge({
      cache_sound: (args) =>
        new Promise<string>((resolve) => {
          running += 1;
          peak = Math.max(peak, running);
          held.set(args.soundId as number, (path) => {
            running -= 1;
            resolve(path);
          });
        }),
    });
    const settle = async () => {
      for (let i = 0; i < 10; i++) await Promise.resolve();
    };
    const answer = async (id: number) => {
      await settle();
      held.get(id)!(`/c/${id}`);
      held.delete(id);
      await settle();
    };
    return { bridge, held, answer, settle, peak: () => peak, calls: () => bridge.named('cache_sound').map((c) => c.args.soundId) };
  }

  it('does not ask again for a sound already queued or in flight, and keeps two at a time overall', async () => {
    const b = heldBridge();
    const cache = createLibraryCache(fakeServer().api, 'http://127.0.0.1:9/api');
    const first = cache.cacheLibrary([sound(1), sound(2), sound(3)]);
    await b.settle();
    // The periodic sync goes through the library while the first caching runs.
    const second = cache.cacheLibrary([sound(3), sound(2), sound(1), sound(4)]);
    for (const id of [1, 2, 3, 4]) await b.answer(id);
    const [a, c] = await Promise.all([first, second]);
    expect(b.calls()).toEqual([1, 2, 3, 4]);
    expect(b.peak()).toBe(2);
    expect(a.map((s) => s.localPath)).toEqual(['/c/1', '/c/2', '/c/3']);
    expect(c.map((s) => s.localPath)).toEqual(['/c/3', '/c/2', '/c/1', '/c/4']);
    // Once answered, a sound is asked for again (the native side checks its file is still there).
    const again = cache.cacheLibrary([sound(1)]);
    await b.answer(1);
    expect((await again)[0].localPath).toBe('/c/1');
    expect(b.calls()).toEqual([1, 2, 3, 4, 1]);
  });

  it('starts a queued sound at once when it is played, without asking twice', async () => {
    const b = heldBridge();
    const cache = createLibraryCache(fakeServer().api, 'http://127.0.0.1:9/api');
    const library = cache.cacheLibrary([sound(1), sound(2), sound(3), sound(4)]);
    await b.settle();
    const played = cache.cacheSound(sound(4));
    await b.settle();
    expect(b.calls()).toEqual([1, 2, 4]);
    for (const id of [4, 1, 2, 3]) await b.answer(id);
    expect((await played).localPath).toBe('/c/4');
    expect((await library).map((s) => s.localPath)).toEqual(['/c/1', '/c/2', '/c/3', '/c/4']);
    expect(b.calls()).toEqual([1, 2, 4, 3]);
  });

  it('hands cached sounds over in batches, each once, all before the answer', async () => {
    installBridge({
      cache_sound: (args) => {
        if (args.soundId === 7) throw 'Empreinte du fichier audio invalide';
        return `/c/${args.soundId}`;
      },
    });
    const cache = createLibraryCache(fakeServer().api, 'http://127.0.0.1:9/api');
    const batches: Sound[][] = [];
    const list = Array.from({ length: 40 }, (_, i) => sound(i + 1));
    const out = await cache.cacheLibrary(list, (cached) => batches.push(cached));
    const delivered = batches.flat().map((s) => s.id);
    expect([...delivered].sort((x, y) => x - y)).toEqual(list.map((s) => s.id).filter((id) => id !== 7));
    expect(batches.length).toBeLessThan(list.length);
    expect(batches.flat().every((s) => s.localPath === `/c/${s.id}`)).toBe(true);
    expect(out[6]).toBe(list[6]);
  });
});
