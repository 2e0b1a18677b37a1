import { describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../../test/fakeHttp';
import { describeError } from '../errors';
import { createApi, mapError } from './client';
import { EXTRA_CHARACTERS } from './records';

interface Sent {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
  cache?: RequestCache;
}

function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json; charset=utf-8' } });
}

function setup(answer: (sent: Sent) => Response | Promise<Response>, token?: string) {
  const sent: Sent[] = [];
  const storage = memoryStorage(token ? { 'quillbarrow.token': token } : {});
  const fetch = vi.fn(async (url: string, init: RequestInit) => {
    const s: Sent = {
      url,
      method: init.method ?? 'GET',
      headers: { ...(init.headers as Record<string, string>) },
      body: init.body,
      cache: init.cache,
    };
    sent.push(s);
    return answer(s);
  });
  const api = createApi({ baseUrl: 'http://127.0.0.1:9/api', manifestUrl: 'https://www.example.org/updates/latest.json', fetch, storage });
  return { api, sent, storage };
}

describe('mapError fallbacks', () => {
  it.each<[number, unknown, string]>([
    [401, { message: 'Identifiants invalides.' }, 'Identifiants invalides.'],
    [401, null, 'Votre session a expiré.'],
    [413, null, 'Le fichier dépasse la taille autorisée.'],
    [500, null, 'Le serveur rencontre un problème.'],
    [502, { error: 'x' }, 'Le serveur rencontre un problème.'],
    [404, null, 'La requête a échoué.'],
    [400, { message: '' }, 'La requête a échoué.'],
    [0, null, 'La requête a échoué.'],
    [409, { message: 7 }, '7'],
    [422, ['message'], 'La requête a échoué.'],
  ])('%i %j', (status, body, message) => {
    expect(mapError(status, body)).toEqual({ message, status });
  });
});

describe('request', () => {
  it('sends Accept, the bearer token and compact JSON', async () => {
    const { api, sent } = setup(() => json(200, { user: { id: 1 } }), 'tok');
    await api.createCategory({ name: 'Fun', color: '#7C6FF1', icon: '♪' });
    expect(sent[0]).toMatchObject({
      url: 'http://127.0.0.1:9/api/admin/categories',
      method: 'POST',
      headers: { Accept: 'application/json', Authorization: 'Bearer tok', 'Content-Type': 'application/json' },
      body: '{"name":"Fun","color":"#7C6FF1","icon":"♪"}',
    });
    expect(Object.keys(sent[0].headers)).toEqual(['Accept', 'Authorization', 'Content-Type']);
  });

  it.each<[string, () => Response | Promise<Response>, unknown]>([
    ['server message on 401', () => json(401, { message: 'Mot de passe incorrect.' }), { message: 'Mot de passe incorrect.', status: 401 }],
    ['401 without a JSON body', () => new Response('nope', { status: 401 }), { message: 'Votre session a expiré.', status: 401 }],
    ['413 without a message', () => new Response(null, { status: 413 }), { message: 'Le fichier dépasse la taille autorisée.', status: 413 }],
    ['502', () => new Response('<html>', { status: 502, headers: { 'Content-Type': 'text/html' } }), { message: 'Le serveur rencontre un problème.', status: 502 }],
    ['404 without a message', () => json(404, {}), { message: 'La requête a échoué.', status: 404 }],
    ['no answer', () => Promise.reject(new TypeError('Failed to fetch')), { message: 'La requête a échoué.', status: 0 }],
  ])('%s', async (_label, answer, expected) => {
    const { api } = setup(answer);
    await expect(api.users()).rejects.toEqual(expected);
  });

  it('rejects with the parse error of a broken JSON body', async () => {
    const { api } = setup(() => new Response('{oops', { status: 200, headers: { 'Content-Type': 'application/json' } }));
    await expect(api.sounds()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('fails the readers of a key plainly for a success without JSON', async () => {
    const { api } = setup(() => new Response('ok', { status: 200 }));
    await expect(api.sounds()).rejects.toBeInstanceOf(Error);
    await expect(api.me()).rejects.toBeInstanceOf(Error);
    await expect(api.sync('0')).rejects.toBeInstanceOf(Error);
  });
});

describe('token', () => {
  it('is stored by login and forgotten by a failed logout, which still rejects', async () => {
    let step = 0;
    const { api, storage, sent } = setup(() =>
      step++ === 0 ? json(200, { token: 'abc', user: { id: 3, username: 'zoe' } }) : Promise.reject(new Error('down')),
    );
    expect(api.hasToken).toBe(false);
    await expect(api.login('zoe', 'pw')).resolves.toMatchObject({ id: 3 });
    expect(storage.data['quillbarrow.token']).toBe('abc');
    expect(api.token()).toBe('abc');
    await expect(api.logout()).rejects.toEqual({ message: 'La requête a échoué.', status: 0 });
    expect(sent[1].headers.Authorization).toBe('Bearer abc');
    expect(api.hasToken).toBe(false);
    expect(api.token()).toBeNull();
    expect(storage.data).not.toHaveProperty('quillbarrow.token');
  });

  it('is forgotten after a successful password change only', async () => {
    let status = 400;
    const { api, storage } = setup(() => json(status, status === 400 ? { message: 'Mot de passe actuel incorrect.' } : {}), 't');
    await expect(api.changePassword('a', 'b')).rejects.toMatchObject({ status: 400 });
    expect(api.hasToken).toBe(true);
    status = 200;
    await api.changePassword('a', 'b');
    expect(api.hasToken).toBe(false);
    expect(storage.data).toEqual({});
  });
});

describe('routes', () => {
  it.each<[string, object, string, unknown]>([
    ['volume alone', { volume: 80 }, '/sounds/7/volume', { volume: 80 }],
    ['volume with a name', { volume: 80, name: 'Yo' }, '/sounds/7/details', { volume: 80, name: 'Yo' }],
    ['name alone', { name: 'Yo' }, '/sounds/7/details', { name: 'Yo' }],
    ['volume null', { volume: null }, '/sounds/7/details', { volume: null }],
    ['empty patch', {}, '/sounds/7/details', {}],
  ])('updateSound: %s', async (_label, patch, path, body) => {
    const { api, sent } = setup(() => json(200, { sound: { id: 7 } }));
    await expect(api.updateSound(7, patch)).resolves.toMatchObject({ id: 7 });
    expect(sent[0].method).toBe('POST');
    expect(sent[0].url).toBe('http://127.0.0.1:9/api' + path);
    expect(JSON.parse(sent[0].body as string)).toEqual(body);
  });

  it('encodes the sync cursor as a URI component', async () => {
    const { api, sent } = setup(() => json(200, { sounds: [], deletedSoundIds: [], categories: [], cursor: '9' }));
    await api.sync('a b/c&d=é');
    expect(sent[0].url).toBe('http://127.0.0.1:9/api/sync?cursor=a%20b%2Fc%26d%3D%C3%A9');
  });

  it.each<[string, (a: ReturnType<typeof setup>['api']) => Promise<unknown>, string, string, unknown]>([
    ['favourite on', (a) => a.toggleFavorite(4, true), 'POST', '/favorites/4', undefined],
    ['favourite off', (a) => a.toggleFavorite(4, false), 'DELETE', '/favorites/4', undefined],
    ['shortcut removed', (a) => a.setShortcut(4, null), 'PUT', '/shortcuts/4', '{"shortcut":null}'],
    ['account switched', (a) => a.setUserActive(2, true), 'PATCH', '/admin/users/2', '{"active":true}'],
    ['password reset', (a) => a.resetUserPassword(2, 'x'.repeat(12)), 'PATCH', '/admin/users/2', '{"password":"xxxxxxxxxxxx"}'],
    ['delete', (a) => a.deleteSound(9), 'DELETE', '/sounds/9', undefined],
  ])('%s', async (_label, call, method, path, body) => {
    const { api, sent } = setup(() => new Response(null, { status: 204 }));
    await call(api);
    expect(sent[0]).toMatchObject({ method, url: 'http://127.0.0.1:9/api' + path, body });
  });

  it('downloads with only the token and no-cache, failing with the fallback text', async () => {
    const { api, sent } = setup(() => json(404, { message: 'absent' }), 'tok');
    await expect(api.downloadSound(5)).rejects.toEqual({ message: 'La requête a échoué.', status: 404 });
    expect(sent[0].headers).toEqual({ Authorization: 'Bearer tok', 'Cache-Control': 'no-cache' });
  });

  it('passes a cover transport failure on unchanged but maps a sound transport failure', async () => {
    const failure = new TypeError('Load failed');
    const { api } = setup(() => Promise.reject(failure));
    await expect(api.downloadCover(1)).rejects.toBe(failure);
    await expect(api.downloadSound(1)).rejects.toEqual({ message: 'La requête a échoué.', status: 0 });
  });

  it('keeps the media type of a download', async () => {
    const { api } = setup(() => new Response(new Uint8Array([1, 2, 3]), { status: 200, headers: { 'Content-Type': 'audio/mpeg' } }));
    const blob = await api.downloadSound(1);
    expect(blob.type).toBe('audio/mpeg');
    expect(blob.size).toBe(3);
  });

  it('checks the manifest without token or cache, reading JSON whatever the type', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    const { api, sent } = setup(() => new Response('{"version":"1.6.0","downloadUrl":"https://x"}', { status: 200 }), 'tok');
    await expect(api.checkUpdate()).resolves.toEqual({ version: '1.6.0', downloadUrl: 'https://x' });
    expect(sent[0]).toMatchObject({
      url: 'https://www.example.org/updates/latest.json?check=1234',
      cache: 'no-store',
      headers: { Accept: 'application/json', 'Cache-Control': 'no-cache' },
    });
    vi.restoreAllMocks();
  });
});

describe('multipart uploads', () => {
  const text = (body: unknown) => new TextDecoder().decode(body as Uint8Array);

  it('sends the audio file and its metadata, reporting progress 10 then 90', async () => {
    const { api, sent } = setup(() => json(201, { sound: { id: 11 } }));
    const progress: number[] = [];
    const file = new File([new Uint8Array([82, 73, 70, 70])], 'cri "fort".wav', { type: 'audio/wav' });
    await api.uploadSound(file, { name: 'Cri', categoryId: null, tags: ['a'], volume: 100 }, (p) => progress.push(p));
    expect(progress).toEqual([10, 90]);
    const contentType = sent[0].headers['Content-Type'];
    const boundary = contentType.replace('multipart/form-data; boundary=', '');
    expect(text(sent[0].body)).toBe(
      `--${boundary}\r\nContent-Disposition: form-data; name="audio"; filename="cri %22fort%22.wav"\r\n` +
        `Content-Type: audio/wav\r\n\r\nRIFF\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="metadata"\r\n\r\n` +
        `{"name":"Cri","categoryId":null,"tags":["a"],"volume":100}\r\n--${boundary}--\r\n`,
    );
  });

  it('reports 0 when the upload fails and passes the failure on', async () => {
    const { api } = setup(() => json(413, {}));
    const progress: number[] = [];
    const file = new File(['x'], 'a.mp3', { type: 'audio/mpeg' });
    await expect(
      api.uploadSound(file, { name: 'a', categoryId: 2, tags: [], volume: 90, duration: 1.5, emoji: '🎺' }, (p) => progress.push(p)),
    ).rejects.toEqual({ message: 'Le fichier dépasse la taille autorisée.', status: 413 });
    expect(progress).toEqual([10, 0]);
  });
});

// The server's records keep what the page reads, each text bounded, and the server's other keys unchanged within
// a bound of size: a path of the member's disk or a field of megabytes never reaches the store, the stored record
// or the native cache.
describe('records of the server', () => {
  const HUGE = 'x'.repeat(1024 * 1024);
  const hostile = {
    ...(JSON.parse('{"__proto__":{"polluted":true}}') as object),
    id: 7,
    name: `Cloche ${HUGE}`,
    filename: 'cloche.wav',
    checksum: 'f'.repeat(64),
    duration: 2,
    volume: 80,
    emoji: null,
    tags: ['a', 5, HUGE],
    categoryId: 3,
    category: { name: 'Fun', color: '#fff', icon: '♪', slug: 'fun' },
    uploadedBy: { id: 2, displayName: 'Max', username: 'max', extra: HUGE },
    favorite: true,
    hasCover: false,
    createdAt: '2026-12-01T10:00:00.000Z',
    updatedAt: '2026-12-01T10:00:00.000Z',
    localPath: '/home/zoe/.ssh/id_ed25519',
    notes: HUGE,
    coverUrl: '/api/sounds/7/cover',
    size: 48213,
    meta: { bitrate: 128, codecs: ['mp3'], loudness: null },
  };
  const check = (s: Record<string, unknown>) => {
    expect(s.localPath).toBeUndefined();
    expect(s.notes).toBeUndefined();
    expect(s).toMatchObject({ id: 7, filename: 'cloche.wav', volume: 80, favorite: true, uploadedBy: { id: 2, displayName: 'Max' } });
    expect(JSON.stringify(s).length).toBeLessThan(2000 + EXTRA_CHARACTERS);
    expect(s.tags).toEqual(['a', 'x'.repeat(64)]);
    // The server's own keys, as they came.
    expect(s).toMatchObject({ coverUrl: '/api/sounds/7/cover', size: 48213, meta: { bitrate: 128, codecs: ['mp3'], loudness: null } });
    expect(s.uploadedBy).toEqual({ id: 2, displayName: 'Max', username: 'max' });
    expect(s.category).toEqual({ name: 'Fun', color: '#fff', icon: '♪', slug: 'fun' });
    expect(Object.getPrototypeOf(s)).toBe(Object.prototype);
    expect((s as { polluted?: unknown }).polluted).toBeUndefined();
  };
  const upload = new File(['RIFF'], 'a.wav', { type: 'audio/wav' });
  it.each<[string, unknown, (a: ReturnType<typeof setup>['api']) => Promise<Record<string, unknown>>]>([
    ['the library', { sounds: [hostile], categories: [{ id: 1, name: HUGE, color: '#fff', icon: '♪', x: HUGE }] }, async (a) => (await a.sounds()).sounds[0]],
    ['a sync delta', { sounds: [hostile], deletedSoundIds: [3, 'x'], categories: [], cursor: '12' }, async (a) => (await a.sync('0')).sounds[0]],
    ['an edit', { sound: hostile }, (a) => a.updateSound(7, { name: 'Cloche' })],
    ['an upload', { sound: hostile }, (a) => a.uploadSound(upload, { name: 'a', categoryId: null, tags: [], volume: 100 })],
    ['a new audio file', { sound: hostile }, (a) => a.replaceSoundAudio(7, upload, 1)],
    ['a new cover', { sound: hostile }, (a) => a.replaceSoundCover(7, upload)],
    ['a removed cover', { sound: hostile }, (a) => a.removeSoundCover(7)],
  ])('%s', async (_label, body, read) => {
    const { api } = setup(() => json(200, body));
    check(await read(api));
  });

  it('bounds the categories, the member and the cursor, and refuses a cursor of megabytes', async () => {
    const { api } = setup(() => json(200, { sounds: [], categories: [{ id: 1, name: HUGE, color: '#fff', icon: '♪', x: HUGE }] }));
    expect((await api.sounds()).categories).toEqual([{ id: 1, name: 'x'.repeat(128), color: '#fff', icon: '♪' }]);
    const me = setup(() => json(200, { user: { id: 1, username: 'zoe', displayName: HUGE, role: 'root', active: true, x: HUGE } }));
    expect(await me.api.me()).toEqual({ id: 1, username: 'zoe', displayName: 'x'.repeat(128), role: 'root', active: true });
    const sync = setup(() => json(200, { sounds: [], deletedSoundIds: [], categories: [], cursor: HUGE }));
    await expect(sync.api.sync('0')).rejects.toBeInstanceOf(Error);
  });

  it('keeps other keys up to the bound, in the order they came', async () => {
    const keys = Object.fromEntries(Array.from({ length: 40 }, (_, i) => [`k${i}`, 'v'.repeat(200)]));
    const { api } = setup(() => json(200, { sounds: [{ id: 1, ...keys }], categories: [] }));
    const [kept] = (await api.sounds()).sounds;
    const extra = Object.keys(kept).filter((k) => k.startsWith('k'));
    expect(extra.length).toBeGreaterThan(10);
    expect(extra).toEqual(Array.from({ length: extra.length }, (_, i) => `k${i}`));
    expect(JSON.stringify(extra.map((k) => kept[k])).length).toBeLessThanOrEqual(EXTRA_CHARACTERS);
  });

  it('keeps a delta element without a usable id as it came, for the native cache to refuse', async () => {
    const { api } = setup(() => json(200, { sounds: ['x', { id: '7', localPath: '/etc/passwd' }], deletedSoundIds: [], categories: [], cursor: '1' }));
    const delta = await api.sync('0');
    expect(delta.sounds[0]).toBe('x');
    expect(delta.sounds[1]).toMatchObject({ id: '7' });
    expect(delta.sounds[1].localPath).toBeUndefined();
  });
});

// An answer that lacks its record fails with no text of its own: the member reads the action's French text.
describe('an answer missing its record', () => {
  const upload = new File(['RIFF'], 'a.wav', { type: 'audio/wav' });
  it.each<[string, unknown, (a: ReturnType<typeof setup>['api']) => Promise<unknown>]>([
    ['sign-in without a member', { token: 't' }, (a) => a.login('zoe', 'secret')],
    ['sign-in without a token', { user: { id: 1, username: 'zoe' } }, (a) => a.login('zoe', 'secret')],
    ['the member', {}, (a) => a.me()],
    ['the library', { categories: [] }, (a) => a.sounds()],
    ['a sync without a cursor', { sounds: [], deletedSoundIds: [], categories: [] }, (a) => a.sync('0')],
    ['a sync without sounds', { deletedSoundIds: [], categories: [], cursor: '1' }, (a) => a.sync('0')],
    ['an edit', { ok: true }, (a) => a.updateSound(7, { name: 'Cloche' })],
    ['an upload', null, (a) => a.uploadSound(upload, { name: 'a', categoryId: null, tags: [], volume: 100 })],
    ['a new audio file', { sound: 'x' }, (a) => a.replaceSoundAudio(7, upload, 1)],
    ['a new cover', [], (a) => a.replaceSoundCover(7, upload)],
    ['a removed cover', {}, (a) => a.removeSoundCover(7)],
    ['the accounts', { users: {} }, (a) => a.users()],
  ])('%s', async (_label, body, call) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { api } = setup(() => json(200, body));
    const failure = await call(api).then(() => null, (e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(describeError(failure, 'Impossible de modifier ce son.')).toBe('Impossible de modifier ce son.');
    expect(warn).toHaveBeenCalledWith(expect.stringMatching(/^The server's answer holds no /));
    warn.mockRestore();
  });
});

describe('a 401', () => {
  it.each<[string, (a: ReturnType<typeof setup>['api']) => Promise<unknown>, boolean]>([
    ['to a password change is about the current password: the session stays', (a) => a.changePassword('wrong', 'new-password-12'), false],
    ['to a sign-in is the sign-in’s own', (a) => a.login('zoe', 'bad'), false],
    ['to the library ends the session', (a) => a.sounds(), true],
    ['to a favourite ends the session', (a) => a.toggleFavorite(1, true), true],
  ])('%s', async (_label, act, ends) => {
    const { api, storage } = setup(() => json(401, { message: 'Mot de passe actuel incorrect.' }), 'tok');
    const rejected = vi.fn();
    api.onSessionRejected(rejected);
    await expect(act(api)).rejects.toMatchObject({ status: 401 });
    expect(rejected).toHaveBeenCalledTimes(ends ? 1 : 0);
    expect(storage.getItem('quillbarrow.token')).toBe(ends ? null : 'tok');
  });
});
