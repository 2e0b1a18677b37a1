import { describe, expect, it, vi } from 'vitest';
import {
  buildRemoteLayout,
  createRemotePusher,
  createThumbnailCache,
  type RemoteLayout,
  type RemoteSound,
} from './layout';
import { emptySlots, type RemotePage } from './pages';

const pageWith = (id: string, slots: Record<number, number>): RemotePage => {
  const s = emptySlots();
  for (const [i, v] of Object.entries(slots)) s[Number(i)] = v;
  return { id, name: `Nom ${id}`, slots: s };
};

const library: RemoteSound[] = [
  { id: 1, name: 'Emoji', emoji: '🐸', category: { icon: '🎵', color: '#7C6FF1' }, hasCover: true, updatedAt: 'u1' },
  { id: 2, name: 'Catégorie', emoji: null, category: { icon: '🎵', color: '#7C6FF1' }, hasCover: false, updatedAt: 'u2' },
  { id: 3, name: 'Nue', emoji: '', category: null, hasCover: true, updatedAt: 'u3' },
  { id: 4, name: 'Non placée', emoji: null, category: null, hasCover: true, updatedAt: 'u4' },
  { id: 5, name: 'Catégorie sans couleur', category: { icon: null, color: null } },
];

describe('buildRemoteLayout', () => {
  it('turns pages into 20 buttons each with icon and colour fallbacks, deleted sounds as null', async () => {
    const thumbnailFor = vi.fn(async (s: RemoteSound) => (s.hasCover && s.id !== 3 ? `data:image/webp;base64,${s.id}` : null));
    const pages = [pageWith('page-1', { 0: 1, 1: 2, 19: 3 }), pageWith('p2', { 5: 99, 6: 5, 7: 1 })];
    const layout = (await buildRemoteLayout(pages, library, thumbnailFor))!;

    expect(layout.pages.map((p) => [p.id, p.name, p.buttons.length])).toEqual([
      ['page-1', 'Nom page-1', 20],
      ['p2', 'Nom p2', 20],
    ]);
    expect(layout.pages[0].buttons[0]).toEqual({ soundId: 1, name: 'Emoji', icon: '🐸', color: '#7C6FF1' });
    expect(layout.pages[0].buttons[1]).toEqual({ soundId: 2, name: 'Catégorie', icon: '🎵', color: '#7C6FF1' });
    expect(layout.pages[0].buttons[19]).toEqual({ soundId: 3, name: 'Nue', icon: '🔊', color: null });
    expect(layout.pages[1].buttons[5]).toBeNull(); // sound 99 is no longer in the library
    expect(layout.pages[1].buttons[6]).toEqual({ soundId: 5, name: 'Catégorie sans couleur', icon: '🔊', color: null });
    expect(layout.pages[1].buttons[7]).toEqual(layout.pages[0].buttons[0]); // a sound may sit on several pages
    expect(layout.pages[0].buttons.filter((b) => b === null)).toHaveLength(17);

    // Covers only for placed sounds whose thumbnail was made; sound 4 is not placed, 3's thumbnail failed.
    expect(layout.covers).toEqual({ '1': 'data:image/webp;base64,1' });
    expect(thumbnailFor.mock.calls.map(([s]) => s.id)).toEqual([1, 2, 3, 5]);
  });

  it('no pages gives no buttons and no covers', async () => {
    expect(await buildRemoteLayout([], library, async () => 'x')).toEqual({ covers: {}, pages: [] });
  });

  it('an empty library gives empty buttons and no covers', async () => {
    const layout = (await buildRemoteLayout([pageWith('a', { 0: 1 })], [], async () => 'x'))!;
    expect(layout.covers).toEqual({});
    expect(layout.pages[0].buttons.every((b) => b === null)).toBe(true);
  });
});

describe('createThumbnailCache', () => {
  it('fetches and reduces each cover version once, failures included, and skips sounds without cover', async () => {
    const blobs = new Map<Blob, number>();
    const downloadCover = vi.fn(async (id: number) => {
      if (id === 3) throw { message: 'La requête a échoué.', status: 404 };
      const blob = new Blob([String(id)], { type: 'image/png' });
      blobs.set(blob, id);
      return blob;
    });
    const createCoverThumbnail = vi.fn(async (blob: Blob) => `thumb:${blobs.get(blob)}`);
    const thumbnailFor = createThumbnailCache({ downloadCover, createCoverThumbnail });

    expect(await Promise.all([thumbnailFor(library[0]), thumbnailFor(library[0])])).toEqual(['thumb:1', 'thumb:1']);
    expect(await thumbnailFor(library[1])).toBeNull();
    expect(await thumbnailFor(library[2])).toBeNull();
    expect(await thumbnailFor(library[2])).toBeNull();
    expect(downloadCover.mock.calls).toEqual([[1], [3]]);

    // A new version of the sound's cover is fetched again.
    expect(await thumbnailFor({ ...library[0], updatedAt: 'u1-bis' })).toBe('thumb:1');
    expect(downloadCover).toHaveBeenCalledTimes(3);
    expect(createCoverThumbnail).toHaveBeenCalledTimes(2);
  });

  it('a failed reduction leaves no cover', async () => {
    const thumbnailFor = createThumbnailCache({
      downloadCover: async () => new Blob(['x']),
      createCoverThumbnail: async () => {
        throw new Error('La préparation de la miniature est indisponible.');
      },
    });
    expect(await thumbnailFor(library[0])).toBeNull();
  });
});

describe('remote push', () => {
  const input = (overrides: Partial<Parameters<ReturnType<typeof createRemotePusher>>[0]> = {}) => ({
    signedIn: true,
    remoteEnabled: true,
    remoteToken: 'a'.repeat(40),
    pages: [pageWith('page-1', { 0: 1 })],
    sounds: library,
    ...overrides,
  });

  it('sends enabled only for a signed-in member with the remote on', async () => {
    const configureRemote = vi.fn(async () => ({}));
    const push = createRemotePusher({ thumbnailFor: async () => null, configureRemote, toastError: vi.fn() });
    await push(input());
    await push(input({ signedIn: false, sounds: [] }));
    await push(input({ remoteEnabled: false, remoteToken: '' }));
    const calls = configureRemote.mock.calls as unknown as [{ enabled: boolean; token: string; layout: RemoteLayout }][];
    expect(calls.map(([a]) => [a.enabled, a.token.length])).toEqual([
      [true, 40],
      [false, 40],
      [false, 0],
    ]);
    expect(calls[1][0].layout.pages[0].buttons.every((b) => b === null)).toBe(true);
  });

  it('drops a push overtaken while its thumbnails are made, and shows only the newest failure', async () => {
    let release!: (v: string | null) => void;
    const slow = new Promise<string | null>((resolve) => (release = resolve));
    const thumbnailFor = vi.fn((s: RemoteSound) => (s.id === 1 ? slow : Promise.resolve(null)));
    const configureRemote = vi.fn(async (args: { enabled: boolean }) => {
      if (!args.enabled) throw 'Le port 37821 est déjà utilisé';
      return {};
    });
    const toastError = vi.fn();
    const push = createRemotePusher({ thumbnailFor, configureRemote, toastError });

    const stale = push(input({ remoteToken: 'stale' }));
    const fresh = push(input({ remoteEnabled: false, remoteToken: 'fresh' }));
    release('thumb');
    await Promise.all([stale, fresh]);
    expect(configureRemote).toHaveBeenCalledTimes(1);
    expect(configureRemote.mock.calls[0][0]).toMatchObject({ token: 'fresh', layout: { covers: { '1': 'thumb' } } });
    expect(toastError.mock.calls).toEqual([['Télécommande indisponible : Le port 37821 est déjà utilisé']]);
  });

  // Every change of the library pushes again: a port held by another program is said once, not at each push;
  // once a push is accepted (the remote switched off, or the port free again), a new refusal is said again.
  it('says a lasting refusal once, and again after a push was accepted', async () => {
    const answers: (string | null)[] = ['port pris', 'port pris', 'port pris', null, 'port pris', 'verrou'];
    const configureRemote = vi.fn(async () => {
      const refusal = answers.shift();
      if (refusal) throw refusal;
      return {};
    });
    const toastError = vi.fn();
    const onOutcome = vi.fn();
    const push = createRemotePusher({ thumbnailFor: async () => null, configureRemote, toastError, onOutcome });
    for (let i = 0; i < 6; i++) await push(input());
    expect(toastError.mock.calls).toEqual([
      ['Télécommande indisponible : port pris'],
      ['Télécommande indisponible : port pris'],
      ['Télécommande indisponible : verrou'],
    ]);
    expect(onOutcome.mock.calls.map(([f]) => f)).toEqual(['port pris', 'port pris', 'port pris', null, 'port pris', 'verrou']);
  });

  it('an overtaken push whose configure call fails shows nothing', async () => {
    let reject!: (e: unknown) => void;
    const configureRemote = vi
      .fn()
      .mockImplementationOnce(() => new Promise((_, r) => (reject = r)))
      .mockResolvedValue({});
    const toastError = vi.fn();
    const push = createRemotePusher({ thumbnailFor: async () => null, configureRemote, toastError });
    const first = push(input());
    await vi.waitFor(() => expect(configureRemote).toHaveBeenCalledTimes(1));
    const second = push(input());
    reject(new Error('verrou'));
    await Promise.all([first, second]);
    expect(configureRemote).toHaveBeenCalledTimes(2);
    expect(toastError).not.toHaveBeenCalled();
  });
});
