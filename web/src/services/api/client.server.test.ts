// The client against the real development server on loopback.
import { createHash } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createDevServer, type DevServer } from '../../../../tools/dev-server/lib/app.mjs';
import { memoryStorage } from '../../test/fakeHttp';
import { createApi } from './client';

let dev: DevServer;
let base = '';

beforeAll(async () => {
  dev = createDevServer({ seed: 'demo' });
  base = `http://127.0.0.1:${await dev.listen(0, '127.0.0.1')}`;
});
afterAll(() => dev.close());

const client = () =>
  createApi({ baseUrl: `${base}/api`, manifestUrl: `${base}/updates/latest.json`, fetch: (u, i) => fetch(u, i), storage: memoryStorage() });

const fault = (body: object) =>
  fetch(`${base}/__control/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

describe('REST client with the development server', () => {
  it('uploads a hand-built multipart body that the server reads back byte for byte', async () => {
    const api = client();
    await api.login('zoe', 'quillbarrow-zoe');
    const bytes = new Uint8Array(4096).map((_, i) => (i * 7919) % 256);
    const file = new File([bytes], 'bruit "blanc".mp3', { type: 'audio/mpeg' });
    const progress: number[] = [];
    const created = await api.uploadSound(file, { name: 'Bruit', categoryId: null, tags: ['x'], volume: 70, duration: 1.25 }, (p) => progress.push(p));
    expect(progress).toEqual([10, 90]);
    expect(created).toMatchObject({ name: 'Bruit', filename: 'bruit "blanc".mp3', volume: 70, duration: 1.25, tags: ['x'] });
    expect(created.checksum).toBe(createHash('sha256').update(bytes).digest('hex'));
    const back = await api.downloadSound(created.id);
    expect(new Uint8Array(await back.arrayBuffer())).toEqual(bytes);
    expect(back.type).toBe('audio/mpeg');
  });

  it('shows the server’s messages and the client’s fallbacks', async () => {
    const api = client();
    await expect(api.login('zoe', 'faux')).rejects.toEqual({ message: 'Identifiant ou mot de passe incorrect.', status: 401 });
    await expect(api.me()).rejects.toEqual({ message: 'Votre session a expiré.', status: 401 });
    await api.login('zoe', 'quillbarrow-zoe');
    await fault({ path: '/api/sounds', status: 502, nonJson: true, times: 1 });
    await expect(api.sounds()).rejects.toEqual({ message: 'Le serveur rencontre un problème.', status: 502 });
    await fault({ path: '/api/sounds', noAnswer: true, times: 1 });
    await expect(api.sounds()).rejects.toEqual({ message: 'La requête a échoué.', status: 0 });
    const { sounds } = await api.sounds();
    expect(sounds.length).toBeGreaterThan(0);
  });

  it('follows the cursor and reads the manifest', async () => {
    const api = client();
    await api.login('max', 'quillbarrow-max');
    const first = await api.sync('0');
    const again = await api.sync(first.cursor);
    expect(again.sounds).toEqual([]);
    const edited = await api.updateSound(first.sounds[0].id, { volume: 55 });
    expect(edited.volume).toBe(55);
    const delta = await api.sync(first.cursor);
    expect(delta.sounds.map((s) => s.id)).toEqual([first.sounds[0].id]);
    expect((await api.checkUpdate()).version).toBe('1.5.4');
    await api.logout();
    expect(api.hasToken).toBe(false);
  });
});
