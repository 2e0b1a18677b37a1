import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { after, before, beforeEach, describe, it } from 'node:test';
import { unzip, wav, wavDuration, zip } from '../lib/binary.mjs';
import { createDevServer } from '../lib/app.mjs';
import { boundaryOf, parseMultipart } from '../lib/multipart.mjs';

const sha256 = (b) => createHash('sha256').update(b).digest('hex');

let dev;
let base;

before(async () => {
  dev = createDevServer({ seed: 'demo' });
  const port = await dev.listen(0, '127.0.0.1');
  base = `http://127.0.0.1:${port}`;
});
after(() => dev.close());
beforeEach(() => fetch(`${base}/__control/reset`, { method: 'POST' }));

async function call(method, path, { token, json, body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  if (json !== undefined) h['Content-Type'] = 'application/json';
  const res = await fetch(base + path, { method, headers: h, body: json !== undefined ? JSON.stringify(json) : body });
  const type = res.headers.get('content-type') ?? '';
  const data = type.includes('application/json') ? await res.json() : Buffer.from(await res.arrayBuffer());
  return { status: res.status, data, type };
}

async function login(username = 'zoe', password = `quillbarrow-${username}`) {
  const { status, data } = await call('POST', '/api/auth/login', { json: { username, password } });
  assert.equal(status, 200);
  return data.token;
}

function multipart(parts, boundary = 'XyZ--boundary') {
  const chunks = [];
  for (const p of parts) {
    let head = `--${boundary}\r\nContent-Disposition: form-data; name="${p.name}"`;
    if (p.filename !== undefined) head += `; filename="${p.filename}"\r\nContent-Type: ${p.type}`;
    chunks.push(Buffer.from(head + '\r\n\r\n'), Buffer.from(p.data), Buffer.from('\r\n'));
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(chunks), headers: { 'Content-Type': `multipart/form-data; boundary=${boundary}` } };
}

describe('sign-in', () => {
  it('issues a token that identifies the member and ends at sign-out', async () => {
    const token = await login();
    assert.equal((await call('GET', '/api/auth/me', { token })).data.user.username, 'zoe');
    assert.equal((await call('POST', '/api/auth/logout', { token })).status, 204);
    assert.equal((await call('GET', '/api/auth/me', { token })).status, 401);
  });

  it('refuses a wrong password with a message and unknown tokens without one', async () => {
    const wrong = await call('POST', '/api/auth/login', { json: { username: 'zoe', password: 'nope' } });
    assert.deepEqual([wrong.status, wrong.data.message], [401, 'Identifiant ou mot de passe incorrect.']);
    const me = await call('GET', '/api/auth/me', { token: 'forged' });
    assert.equal(me.status, 401);
    assert.equal(me.data.length, 0);
  });

  it('closes every session after a password change', async () => {
    const a = await login();
    const b = await login();
    const short = await call('POST', '/api/auth/password', { token: a, json: { currentPassword: 'quillbarrow-zoe', newPassword: 'court' } });
    assert.equal(short.status, 400);
    const ok = await call('POST', '/api/auth/password', { token: a, json: { currentPassword: 'quillbarrow-zoe', newPassword: 'un mot de passe neuf' } });
    assert.equal(ok.status, 204);
    assert.equal((await call('GET', '/api/sounds', { token: b })).status, 401);
    await login('zoe', 'un mot de passe neuf');
  });
});

describe('library', () => {
  it('serves files whose SHA-256 is the announced checksum, and covers', async () => {
    const token = await login();
    const { data } = await call('GET', '/api/sounds', { token });
    assert.ok(data.sounds.length >= 6);
    for (const sound of data.sounds) {
      const file = await call('GET', `/api/sounds/${sound.id}/file`, { token });
      assert.equal(file.status, 200);
      assert.equal(sha256(file.data), sound.checksum);
      assert.match(sound.checksum, /^[0-9a-f]{64}$/);
      assert.ok(Math.abs(wavDuration(file.data) - sound.duration) < 1e-9);
      const cover = await call('GET', `/api/sounds/${sound.id}/cover`, { token });
      assert.equal(cover.status, sound.hasCover ? 200 : 404);
    }
  });

  it('keeps personal volume and favourites per member', async () => {
    const zoe = await login();
    const max = await login('max');
    const vol = await call('POST', '/api/sounds/1/volume', { token: zoe, json: { volume: 80 } });
    assert.equal(vol.data.sound.volume, 80);
    await call('POST', '/api/favorites/1', { token: zoe });
    const seen = (await call('GET', '/api/sounds', { token: max })).data.sounds.find((s) => s.id === 1);
    assert.deepEqual([seen.volume, seen.favorite], [100, false]);
    assert.equal((await call('POST', '/api/sounds/1/volume', { token: zoe, json: { volume: 201 } })).status, 400);
  });

  it('refuses administration to members and accepts it from administrators', async () => {
    const zoe = await login();
    const admin = await login('admin');
    const refused = await call('GET', '/api/admin/users', { token: zoe });
    assert.deepEqual([refused.status, refused.data.message], [403, 'Accès réservé aux administrateurs.']);
    const created = await call('POST', '/api/admin/users', { token: admin, json: { username: 'lea', displayName: 'Léa', password: 'x'.repeat(12), role: 'user' } });
    assert.equal(created.status, 201);
    const dup = await call('POST', '/api/admin/users', { token: admin, json: { username: 'lea', displayName: 'Léa', password: 'x'.repeat(12), role: 'user' } });
    assert.equal(dup.status, 409);
    assert.equal((await call('GET', '/api/admin/users', { token: admin })).data.users.length, 4);
  });
});

describe('sync cursor', () => {
  it('returns only what changed since the cursor', async () => {
    const token = await login();
    const first = (await call('GET', '/api/sync?cursor=0', { token })).data;
    assert.equal(first.sounds.length, 8);
    assert.equal(first.categories.length, 3);
    const empty = (await call('GET', `/api/sync?cursor=${encodeURIComponent(first.cursor)}`, { token })).data;
    assert.deepEqual(empty, { sounds: [], deletedSoundIds: [], categories: [], cursor: first.cursor });

    await call('POST', '/api/sounds/2/details', { token, json: { name: 'Gong géant' } });
    await call('DELETE', '/api/sounds/3', { token });
    await call('PUT', '/api/shortcuts/4', { token, json: { shortcut: 'CTRL+ALT+G' } });
    const delta = (await call('GET', `/api/sync?cursor=${first.cursor}`, { token })).data;
    assert.deepEqual(delta.sounds.map((s) => s.id).sort(), [2, 4]);
    assert.equal(delta.sounds.find((s) => s.id === 2).name, 'Gong géant');
    assert.equal(delta.sounds.find((s) => s.id === 4).shortcut, 'CTRL+ALT+G');
    assert.deepEqual(delta.deletedSoundIds, [3]);
    assert.deepEqual(delta.categories, []);
    assert.ok(Number(delta.cursor) > Number(first.cursor));

    const admin = await login('admin');
    await call('POST', '/api/admin/categories', { token: admin, json: { name: 'Jeux', color: '#7C6FF1', icon: '🎮' } });
    const cats = (await call('GET', `/api/sync?cursor=${delta.cursor}`, { token })).data;
    assert.equal(cats.categories.length, 4);
    // Another member's personal change is not part of this member's delta.
    await call('POST', '/api/favorites/1', { token: admin });
    assert.deepEqual((await call('GET', `/api/sync?cursor=${cats.cursor}`, { token })).data.sounds, []);
  });

  it('refuses a cursor it never issued', async () => {
    const token = await login();
    for (const cursor of ['abc', '-1', '1.5', '']) {
      const res = await call('GET', `/api/sync?cursor=${encodeURIComponent(cursor)}`, { token });
      assert.deepEqual([res.status, res.data.message], [400, 'Curseur de synchronisation invalide.']);
    }
  });
});

describe('multipart', () => {
  it('parses names, file names and binary content holding boundary-like bytes', () => {
    const content = Buffer.concat([Buffer.from('\r\n--XyZ--bound'), Buffer.from([0, 255, 13, 10])]);
    const { body, headers } = multipart([
      { name: 'audio', filename: 'cri %22fort%22.wav', type: 'audio/wav', data: content },
      { name: 'metadata', data: '{"name":"Cri"}' },
    ]);
    const parts = parseMultipart(body, boundaryOf(headers['Content-Type']));
    assert.equal(parts.length, 2);
    assert.deepEqual([parts[0].name, parts[0].filename, parts[0].type], ['audio', 'cri "fort".wav', 'audio/wav']);
    assert.ok(parts[0].data.equals(content));
    assert.deepEqual([parts[1].name, parts[1].filename, parts[1].data.toString()], ['metadata', undefined, '{"name":"Cri"}']);
  });

  it('rejects bodies that are not well formed', () => {
    const ok = multipart([{ name: 'a', data: 'x' }]).body;
    assert.throws(() => parseMultipart(ok.subarray(0, ok.length - 12), 'XyZ--boundary'), /closing boundary/);
    assert.throws(() => parseMultipart(Buffer.from('hello'), 'XyZ--boundary'), /start/);
    assert.equal(boundaryOf('multipart/form-data; boundary="a b"'), 'a b');
    assert.equal(boundaryOf('application/json'), null);
  });

  it('stores an upload with its checksum and duration, then replaces its audio', async () => {
    const token = await login();
    const audio = wav(0.5, (t) => Math.sin(2 * Math.PI * 440 * t));
    const { body, headers } = multipart([
      { name: 'audio', filename: 'la.wav', type: 'audio/wav', data: audio },
      { name: 'metadata', data: JSON.stringify({ name: 'La', categoryId: 1, tags: ['test'], volume: 90, emoji: '🎼' }) },
    ]);
    const created = await call('POST', '/api/sounds', { token, body, headers });
    assert.equal(created.status, 201);
    assert.deepEqual(
      [created.data.sound.checksum, created.data.sound.duration, created.data.sound.volume, created.data.sound.category.name],
      [sha256(audio), 0.5, 90, 'Réactions'],
    );
    const replacement = wav(0.25, () => 0);
    const re = multipart([
      { name: 'audio', filename: 'silence.wav', type: 'audio/wav', data: replacement },
      { name: 'metadata', data: '{"duration":0.25}' },
    ]);
    const replaced = await call('POST', `/api/sounds/${created.data.sound.id}/audio`, { token, ...re });
    assert.equal(replaced.data.sound.checksum, sha256(replacement));
    assert.notEqual(replaced.data.sound.updatedAt, created.data.sound.updatedAt);
  });

  it('answers 413 without a message for an oversized file, and 400 for a bad form', async () => {
    const token = await login();
    const big = multipart([{ name: 'audio', filename: 'big.mp3', type: 'audio/mpeg', data: Buffer.alloc(25 * 1024 * 1024 + 1) }, { name: 'metadata', data: '{"name":"x"}' }]);
    // A 25 MiB body on a loaded machine can lose its connection; what is checked here is the answer itself.
    const retrying = async (...args) => {
      for (let attempt = 1; ; attempt++) {
        try {
          return await call(...args);
        } catch (error) {
          if (attempt === 3 || String(error) !== 'TypeError: fetch failed') throw error;
        }
      }
    };
    const tooBig = await retrying('POST', '/api/sounds', { token, ...big });
    assert.equal(tooBig.status, 413);
    assert.equal(tooBig.data.length, 0);
    const bad = await retrying('POST', '/api/sounds', { token, body: 'garbage', headers: { 'Content-Type': 'multipart/form-data; boundary=zz' } });
    assert.deepEqual([bad.status, bad.data.message], [400, 'Formulaire multipart invalide.']);
  });
});

describe('backup', () => {
  it('restores what it archived and closes every session', async () => {
    const admin = await login('admin');
    const archive = await call('GET', '/api/admin/backup/archive', { token: admin });
    assert.equal(archive.type, 'application/zip');
    assert.ok(unzip(archive.data).has('backup.json'));
    await call('DELETE', '/api/sounds/1', { token: admin });
    const { body, headers } = multipart([{ name: 'backup', filename: 'backup.zip', type: 'application/zip', data: archive.data }]);
    assert.equal((await call('POST', '/api/admin/backup/restore', { token: admin, body, headers })).status, 204);
    assert.equal((await call('GET', '/api/sounds', { token: admin })).status, 401);
    const again = await login('admin');
    const sounds = (await call('GET', '/api/sounds', { token: again })).data.sounds;
    assert.equal(sounds.length, 8);
    const file = await call('GET', '/api/sounds/1/file', { token: again });
    assert.equal(sha256(file.data), sounds.find((s) => s.id === 1).checksum);
  });

  it('refuses an archive it cannot read', async () => {
    const admin = await login('admin');
    for (const data of [Buffer.from('not a zip'), zip([{ name: 'other.txt', data: Buffer.from('x') }])]) {
      const { body, headers } = multipart([{ name: 'backup', filename: 'b.zip', type: 'application/zip', data }]);
      const res = await call('POST', '/api/admin/backup/restore', { token: admin, body, headers });
      assert.deepEqual([res.status, res.data.message], [400, 'Archive de sauvegarde invalide.']);
    }
  });
});

describe('faults and request log', () => {
  const fault = (f) => fetch(`${base}/__control/faults`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(f) });

  it('answers scripted statuses with or without a message, once or always', async () => {
    await fault({ path: '/api/sounds', status: 500, message: 'Panne', times: 1 });
    await fault({ path: '/api/auth/*', method: 'GET', status: 502, nonJson: true });
    const token = await login();
    const failed = await call('GET', '/api/sounds', { token });
    assert.deepEqual([failed.status, failed.data.message], [500, 'Panne']);
    assert.equal((await call('GET', '/api/sounds', { token })).status, 200);
    const html = await call('GET', '/api/auth/me', { token });
    assert.deepEqual([html.status, html.type], [502, 'text/html']);
  });

  it('can hold an answer back or close the connection without one', async () => {
    await fault({ path: '/api/auth/me', noAnswer: true });
    await assert.rejects(fetch(`${base}/api/auth/me`));
    await fetch(`${base}/__control/faults`, { method: 'DELETE' });
    await fault({ path: '/api/sounds', delayMs: 50, status: 503 });
    assert.equal((await call('GET', '/api/sounds')).status, 503);
  });

  it('records requests with their headers and queries', async () => {
    const token = await login();
    await call('GET', '/api/sync?cursor=a%20b', { token });
    const log = (await (await fetch(`${base}/__control/requests`)).json()).requests;
    assert.deepEqual(log.map((r) => `${r.method} ${r.path}`), ['POST /api/auth/login', 'GET /api/sync']);
    assert.equal(log[1].query.cursor, 'a b');
    assert.equal(log[1].headers.authorization, `Bearer ${token}`);
    assert.deepEqual(log[0].body, { username: 'zoe', password: '(redacted)' });
  });

  it('records the parts of a multipart request', async () => {
    const token = await login();
    await fetch(`${base}/__control/requests`, { method: 'DELETE' });
    const { body, headers } = multipart([{ name: 'cover', filename: 'c.png', type: 'image/png', data: 'png' }]);
    await call('POST', '/api/sounds/1/cover', { token, body, headers });
    const [entry] = (await (await fetch(`${base}/__control/requests`)).json()).requests;
    assert.deepEqual(entry.parts, [{ name: 'cover', filename: 'c.png', type: 'image/png', size: 3 }]);
  });

  it('answers preflights with permissive CORS headers', async () => {
    const res = await fetch(`${base}/api/sounds`, { method: 'OPTIONS' });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
    assert.match(res.headers.get('access-control-allow-headers'), /Authorization/);
  });
});
