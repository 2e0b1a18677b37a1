// The development REST server: the API the page speaks, in memory, with scriptable faults and a request log.
import { createHash, randomBytes, scryptSync, timingSafeEqual } from 'node:crypto';
import { createServer } from 'node:http';
import { unzip, wavDuration, zip } from './binary.mjs';
import { boundaryOf, parseMultipart } from './multipart.mjs';
import { demoSeed, emptySeed } from './seed.mjs';

const MIB = 1024 * 1024;
export const LIMITS = { audio: 25 * MIB, cover: 5 * MIB, backup: 200 * MIB, json: 1 * MIB };
const AUDIO_TYPES = { mp3: 'audio/mpeg', wav: 'audio/wav', ogg: 'audio/ogg', m4a: 'audio/mp4', mp4: 'audio/mp4' };

class HttpError extends Error {
  constructor(status, message) {
    super(message ?? `HTTP ${status}`);
    this.status = status;
    this.hasMessage = message !== undefined;
  }
}

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

function hashPassword(password) {
  const salt = randomBytes(16);
  return { salt: salt.toString('hex'), hash: scryptSync(password, salt, 32).toString('hex') };
}

function checkPassword(password, stored) {
  const candidate = scryptSync(password, Buffer.from(stored.salt, 'hex'), 32);
  return timingSafeEqual(candidate, Buffer.from(stored.hash, 'hex'));
}

function extensionOf(name) {
  const dot = (name ?? '').lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

// ----------------------------------------------------------------------------------------------------------------
// State

export function createState(seedName = 'demo') {
  const state = {
    seq: 0,
    categoriesSeq: 0,
    nextId: { user: 1, category: 1, sound: 1 },
    users: [],
    sessions: new Map(), // token → user id
    categories: [],
    sounds: [],
    personal: new Map(), // `${userId}:${soundId}` → {volume, favorite, shortcut, seq}
    deletions: [], // {id, seq}
  };
  const seed = seedName === 'empty' ? emptySeed() : demoSeed();
  for (const u of seed.users) addUser(state, u);
  for (const c of seed.categories) addCategory(state, c);
  const start = Date.parse('2026-11-01T09:00:00Z');
  seed.sounds.forEach((s, i) => {
    const at = new Date(start + i * 86_400_000).toISOString();
    addSound(state, {
      name: s.name,
      filename: `${s.name.toLowerCase().replace(/[^a-z0-9]+/g, '-')}.wav`,
      audio: s.audio,
      mime: 'audio/wav',
      duration: wavDuration(s.audio),
      tags: s.tags,
      emoji: s.emoji,
      categoryId: state.categories.find((c) => c.name === s.category)?.id ?? null,
      uploadedById: state.users.find((u) => u.username === s.by).id,
      cover: s.cover ?? null,
      coverMime: s.cover ? 'image/png' : null,
      at,
    });
  });
  return state;
}

const bump = (state) => ++state.seq;

function addUser(state, { username, displayName, role, password, active = true }) {
  const user = { id: state.nextId.user++, username, displayName, role, active, password: hashPassword(password) };
  state.users.push(user);
  return user;
}

function addCategory(state, { name, color, icon }) {
  const category = { id: state.nextId.category++, name, color, icon };
  state.categories.push(category);
  state.categoriesSeq = bump(state);
  return category;
}

function addSound(state, s) {
  const at = s.at ?? new Date().toISOString();
  const sound = {
    id: state.nextId.sound++,
    name: s.name,
    filename: s.filename,
    audio: s.audio,
    mime: s.mime,
    checksum: sha256(s.audio),
    duration: s.duration ?? 0,
    tags: s.tags ?? [],
    emoji: s.emoji ?? null,
    categoryId: s.categoryId ?? null,
    uploadedById: s.uploadedById,
    cover: s.cover ?? null,
    coverMime: s.coverMime ?? null,
    createdAt: at,
    updatedAt: at,
    seq: bump(state),
  };
  state.sounds.push(sound);
  return sound;
}

function touch(state, sound) {
  sound.updatedAt = new Date(Math.max(Date.now(), Date.parse(sound.updatedAt) + 1)).toISOString();
  sound.seq = bump(state);
}

function personalOf(state, userId, soundId) {
  return state.personal.get(`${userId}:${soundId}`) ?? { volume: 100, favorite: false, shortcut: undefined, seq: 0 };
}

function setPersonal(state, userId, soundId, patch) {
  const next = { ...personalOf(state, userId, soundId), ...patch, seq: bump(state) };
  state.personal.set(`${userId}:${soundId}`, next);
}

const publicUser = (u) => ({ id: u.id, username: u.username, displayName: u.displayName, role: u.role, active: u.active });

export function soundFor(state, sound, userId) {
  const p = personalOf(state, userId, sound.id);
  const category = state.categories.find((c) => c.id === sound.categoryId);
  const author = state.users.find((u) => u.id === sound.uploadedById);
  const out = {
    id: sound.id,
    name: sound.name,
    filename: sound.filename,
    checksum: sound.checksum,
    duration: sound.duration,
    volume: p.volume,
    emoji: sound.emoji,
    tags: sound.tags,
    categoryId: sound.categoryId,
    category: category ? { name: category.name, color: category.color, icon: category.icon } : null,
    uploadedBy: { id: sound.uploadedById, displayName: author?.displayName ?? '' },
    favorite: p.favorite,
    hasCover: sound.cover !== null,
    createdAt: sound.createdAt,
    updatedAt: sound.updatedAt,
  };
  if (p.shortcut) out.shortcut = p.shortcut;
  // Keys a test gives a sound beside these (`extra`), as a server of another version would send them.
  for (const [key, value] of Object.entries(sound.extra ?? {})) if (!(key in out)) out[key] = value;
  return out;
}

// Changes visible to a member since a cursor (the sequence number of the last change it has seen).
export function deltaFor(state, userId, cursorText) {
  if (!/^\d+$/.test(cursorText ?? '')) throw new HttpError(400, 'Curseur de synchronisation invalide.');
  const cursor = Number(cursorText);
  const sounds = state.sounds
    .filter((s) => Math.max(s.seq, personalOf(state, userId, s.id).seq) > cursor)
    .map((s) => soundFor(state, s, userId));
  return {
    sounds,
    deletedSoundIds: state.deletions.filter((d) => d.seq > cursor).map((d) => d.id),
    categories: state.categoriesSeq > cursor ? state.categories : [],
    cursor: String(state.seq),
  };
}

// ----------------------------------------------------------------------------------------------------------------
// Backup archive: one JSON document and every stored file.

function backupArchive(state) {
  const files = [];
  const doc = {
    format: 'quillbarrow-dev-backup',
    version: 1,
    users: state.users,
    categories: state.categories,
    sounds: state.sounds.map((s) => {
      const { audio, cover, ...rest } = s;
      files.push({ name: `audio/${s.id}`, data: audio });
      if (cover) files.push({ name: `covers/${s.id}`, data: cover });
      return rest;
    }),
    personal: [...state.personal.entries()],
  };
  return zip([{ name: 'backup.json', data: Buffer.from(JSON.stringify(doc)) }, ...files]);
}

function restoreArchive(state, buffer) {
  let entries;
  let doc;
  try {
    entries = unzip(buffer);
    doc = JSON.parse(entries.get('backup.json')?.toString('utf8') ?? 'null');
  } catch {
    throw new HttpError(400, 'Archive de sauvegarde invalide.');
  }
  if (doc?.format !== 'quillbarrow-dev-backup' || !Array.isArray(doc.users) || !Array.isArray(doc.sounds)) {
    throw new HttpError(400, 'Archive de sauvegarde invalide.');
  }
  const sounds = doc.sounds.map((s) => {
    const audio = entries.get(`audio/${s.id}`);
    if (!audio) throw new HttpError(400, 'Archive de sauvegarde incomplète.');
    return { ...s, audio, cover: entries.get(`covers/${s.id}`) ?? null };
  });
  const deletedIds = state.sounds.map((s) => s.id).filter((id) => !sounds.some((s) => s.id === id));
  state.users = doc.users;
  state.categories = doc.categories ?? [];
  state.personal = new Map(doc.personal ?? []);
  state.sessions.clear();
  const seq = bump(state);
  state.sounds = sounds.map((s) => ({ ...s, seq }));
  for (const p of state.personal.values()) p.seq = seq;
  state.categoriesSeq = seq;
  for (const id of deletedIds) state.deletions.push({ id, seq });
  state.nextId = {
    user: Math.max(0, ...state.users.map((u) => u.id)) + 1,
    category: Math.max(0, ...state.categories.map((c) => c.id)) + 1,
    sound: Math.max(state.nextId.sound, ...state.sounds.map((s) => s.id + 1)),
  };
}

// ----------------------------------------------------------------------------------------------------------------
// HTTP plumbing

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'Authorization, Content-Type, Accept, Cache-Control',
  'Access-Control-Expose-Headers': 'Content-Type, Content-Length',
  'Access-Control-Max-Age': '600',
};

function send(res, status, body, type) {
  if (res.headersSent || res.destroyed) return;
  const headers = { ...CORS };
  // A refused oversized body ends its connection, so that no client reuses a socket the server gave up on.
  if (status === 413) headers.Connection = 'close';
  let payload = null;
  if (Buffer.isBuffer(body)) {
    payload = body;
    headers['Content-Type'] = type ?? 'application/octet-stream';
  } else if (typeof body === 'string') {
    payload = Buffer.from(body);
    headers['Content-Type'] = type ?? 'text/plain; charset=utf-8';
  } else if (body !== undefined && body !== null) {
    payload = Buffer.from(JSON.stringify(body));
    headers['Content-Type'] = 'application/json; charset=utf-8';
  }
  headers['Content-Length'] = String(payload?.length ?? 0);
  res.writeHead(status, headers);
  res.end(payload);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) over = true;
      else chunks.push(chunk);
    });
    req.on('end', () => (over ? reject(new HttpError(413)) : resolve(Buffer.concat(chunks))));
    req.on('error', reject);
  });
}

// The request log keeps bodies for assertions, never passwords.
const SECRET_KEYS = new Set(['password', 'currentPassword', 'newPassword']);
const redacted = (value) =>
  Object.fromEntries(Object.entries(value).map(([k, v]) => [k, SECRET_KEYS.has(k) ? '(redacted)' : v]));

async function readJson(req) {
  const body = await readBody(req, LIMITS.json);
  if (!(req.headers['content-type'] ?? '').includes('application/json')) throw new HttpError(415, 'Corps JSON attendu.');
  try {
    const value = JSON.parse(body.toString('utf8'));
    if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error();
    if (req.logEntry) req.logEntry.body = redacted(value);
    return value;
  } catch {
    throw new HttpError(400, 'Corps JSON invalide.');
  }
}

async function readParts(req, limit) {
  const boundary = boundaryOf(req.headers['content-type']);
  if (!boundary) throw new HttpError(415, 'Formulaire multipart attendu.');
  const body = await readBody(req, limit + 256 * 1024);
  let parts;
  try {
    parts = parseMultipart(body, boundary);
  } catch {
    throw new HttpError(400, 'Formulaire multipart invalide.');
  }
  if (req.logEntry) {
    req.logEntry.parts = parts.map((p) => ({
      name: p.name,
      filename: p.filename,
      type: p.type,
      size: p.data.length,
      ...(p.filename === undefined ? { value: p.data.toString('utf8') } : {}),
    }));
  }
  return parts;
}

const idParam = (text) => {
  if (!/^\d{1,9}$/.test(text)) throw new HttpError(404, 'Ressource introuvable.');
  return Number(text);
};

// ----------------------------------------------------------------------------------------------------------------
// The server

export function createDevServer({ seed = 'demo', log = false } = {}) {
  let state = createState(seed);
  let faults = [];
  let requests = [];
  let manifest = {
    version: '1.5.4',
    downloadUrl: 'https://www.quillbarrow.fr/downloads/QuillBarrow-1.5.4-setup.exe',
    notes: [],
  };

  function authenticate(req, { admin = false } = {}) {
    const header = req.headers.authorization ?? '';
    const token = header.startsWith('Bearer ') ? header.slice(7) : '';
    const userId = state.sessions.get(token);
    const user = state.users.find((u) => u.id === userId);
    if (!user || !user.active) throw new HttpError(401);
    if (admin && user.role !== 'admin') throw new HttpError(403, 'Accès réservé aux administrateurs.');
    return user;
  }

  const findSound = (id) => {
    const sound = state.sounds.find((s) => s.id === id);
    if (!sound) throw new HttpError(404, 'Son introuvable.');
    return sound;
  };

  function endSessionsOf(userId) {
    for (const [token, id] of state.sessions) if (id === userId) state.sessions.delete(token);
  }

  function validateAudio(part) {
    if (!part || part.filename === undefined) throw new HttpError(400, 'Fichier audio manquant.');
    if (part.data.length > LIMITS.audio) throw new HttpError(413);
    const ext = extensionOf(part.filename);
    if (!AUDIO_TYPES[ext]) throw new HttpError(400, 'Format audio non pris en charge.');
    if (part.data.length === 0) throw new HttpError(400, 'Fichier audio vide.');
    return { ext, mime: part.type && part.type !== 'application/octet-stream' ? part.type : AUDIO_TYPES[ext] };
  }

  function metadataOf(parts) {
    const text = parts.find((p) => p.name === 'metadata')?.data.toString('utf8');
    if (text === undefined) return {};
    try {
      const value = JSON.parse(text);
      if (typeof value !== 'object' || value === null) throw new Error();
      return value;
    } catch {
      throw new HttpError(400, 'Métadonnées invalides.');
    }
  }

  function applyDetails(sound, user, body) {
    if ('name' in body) {
      if (typeof body.name !== 'string' || !body.name.trim()) throw new HttpError(400, 'Nom obligatoire.');
      sound.name = body.name.trim().slice(0, 120);
    }
    if ('categoryId' in body) {
      if (body.categoryId !== null && !state.categories.some((c) => c.id === body.categoryId)) {
        throw new HttpError(400, 'Catégorie inconnue.');
      }
      sound.categoryId = body.categoryId;
    }
    if ('tags' in body) {
      if (!Array.isArray(body.tags) || !body.tags.every((t) => typeof t === 'string')) throw new HttpError(400, 'Tags invalides.');
      sound.tags = body.tags;
    }
    if ('emoji' in body) {
      if (body.emoji !== null && typeof body.emoji !== 'string') throw new HttpError(400, 'Emoji invalide.');
      sound.emoji = body.emoji || null;
    }
    if ('volume' in body) setVolume(sound, user, body.volume);
  }

  function setVolume(sound, user, volume) {
    if (typeof volume !== 'number' || !Number.isFinite(volume) || volume < 0 || volume > 200) {
      throw new HttpError(400, 'Volume invalide (0 à 200).');
    }
    setPersonal(state, user.id, sound.id, { volume });
  }

  const routes = [
    ['POST', /^\/auth\/login$/, async (req) => {
      const body = await readJson(req);
      const user = state.users.find((u) => u.username === body.username);
      if (!user || typeof body.password !== 'string' || !checkPassword(body.password, user.password)) {
        throw new HttpError(401, 'Identifiant ou mot de passe incorrect.');
      }
      if (!user.active) throw new HttpError(403, 'Ce compte est désactivé.');
      const token = randomBytes(32).toString('hex');
      state.sessions.set(token, user.id);
      return [200, { token, user: publicUser(user) }];
    }],
    ['GET', /^\/auth\/me$/, (req) => [200, { user: publicUser(authenticate(req)) }]],
    ['POST', /^\/auth\/logout$/, (req) => {
      const user = authenticate(req);
      state.sessions.delete(req.headers.authorization.slice(7));
      void user;
      return [204];
    }],
    ['POST', /^\/auth\/password$/, async (req) => {
      const user = authenticate(req);
      const body = await readJson(req);
      if (typeof body.currentPassword !== 'string' || !checkPassword(body.currentPassword, user.password)) {
        throw new HttpError(400, 'Mot de passe actuel incorrect.');
      }
      if (typeof body.newPassword !== 'string' || body.newPassword.length < 12) {
        throw new HttpError(400, 'Le nouveau mot de passe doit contenir au moins 12 caractères.');
      }
      user.password = hashPassword(body.newPassword);
      endSessionsOf(user.id);
      return [204];
    }],
    ['GET', /^\/sounds$/, (req) => {
      const user = authenticate(req);
      return [200, { sounds: state.sounds.map((s) => soundFor(state, s, user.id)), categories: state.categories }];
    }],
    ['POST', /^\/sounds$/, async (req) => {
      const user = authenticate(req);
      const parts = await readParts(req, LIMITS.audio);
      const audio = parts.find((p) => p.name === 'audio');
      const { mime } = validateAudio(audio);
      const meta = metadataOf(parts);
      if (typeof meta.name !== 'string' || !meta.name.trim()) throw new HttpError(400, 'Nom obligatoire.');
      const sound = addSound(state, {
        name: meta.name.trim(),
        filename: audio.filename,
        audio: Buffer.from(audio.data),
        mime,
        duration: typeof meta.duration === 'number' && meta.duration >= 0 ? meta.duration : wavDuration(audio.data),
        uploadedById: user.id,
      });
      applyDetails(sound, user, { tags: meta.tags ?? [], categoryId: meta.categoryId ?? null, emoji: meta.emoji ?? null });
      if (meta.volume !== undefined) setVolume(sound, user, meta.volume);
      return [201, { sound: soundFor(state, sound, user.id) }];
    }],
    ['DELETE', /^\/sounds\/(\w+)$/, (req, [id]) => {
      authenticate(req);
      const sound = findSound(idParam(id));
      state.sounds = state.sounds.filter((s) => s !== sound);
      state.deletions.push({ id: sound.id, seq: bump(state) });
      return [204];
    }],
    ['GET', /^\/sounds\/(\w+)\/file$/, (req, [id]) => {
      authenticate(req);
      const sound = findSound(idParam(id));
      return [200, sound.audio, sound.mime];
    }],
    ['GET', /^\/sounds\/(\w+)\/cover$/, (req, [id]) => {
      authenticate(req);
      const sound = findSound(idParam(id));
      if (!sound.cover) throw new HttpError(404, 'Aucune couverture.');
      return [200, sound.cover, sound.coverMime];
    }],
    ['POST', /^\/sounds\/(\w+)\/volume$/, async (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      const body = await readJson(req);
      setVolume(sound, user, body.volume);
      return [200, { sound: soundFor(state, sound, user.id) }];
    }],
    ['POST', /^\/sounds\/(\w+)\/details$/, async (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      const body = await readJson(req);
      const before = JSON.stringify([sound.name, sound.categoryId, sound.tags, sound.emoji]);
      applyDetails(sound, user, body);
      if (JSON.stringify([sound.name, sound.categoryId, sound.tags, sound.emoji]) !== before) touch(state, sound);
      return [200, { sound: soundFor(state, sound, user.id) }];
    }],
    ['POST', /^\/sounds\/(\w+)\/audio$/, async (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      const parts = await readParts(req, LIMITS.audio);
      const audio = parts.find((p) => p.name === 'audio');
      const { mime } = validateAudio(audio);
      const meta = metadataOf(parts);
      sound.audio = Buffer.from(audio.data);
      sound.mime = mime;
      sound.filename = audio.filename;
      sound.checksum = sha256(sound.audio);
      sound.duration = typeof meta.duration === 'number' && meta.duration >= 0 ? meta.duration : wavDuration(sound.audio);
      touch(state, sound);
      return [200, { sound: soundFor(state, sound, user.id) }];
    }],
    ['POST', /^\/sounds\/(\w+)\/cover$/, async (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      const parts = await readParts(req, LIMITS.cover);
      const cover = parts.find((p) => p.name === 'cover');
      if (!cover || cover.filename === undefined || cover.data.length === 0) throw new HttpError(400, 'Image manquante.');
      if (cover.data.length > LIMITS.cover) throw new HttpError(413);
      if (!(cover.type ?? '').startsWith('image/')) throw new HttpError(400, 'Format d’image non pris en charge.');
      sound.cover = Buffer.from(cover.data);
      sound.coverMime = cover.type;
      touch(state, sound);
      return [200, { sound: soundFor(state, sound, user.id) }];
    }],
    ['DELETE', /^\/sounds\/(\w+)\/cover$/, (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      sound.cover = null;
      sound.coverMime = null;
      touch(state, sound);
      return [200, { sound: soundFor(state, sound, user.id) }];
    }],
    ['GET', /^\/sync$/, (req, _params, url) => {
      const user = authenticate(req);
      return [200, deltaFor(state, user.id, url.searchParams.get('cursor'))];
    }],
    ['POST', /^\/favorites\/(\w+)$/, (req, [id]) => {
      const user = authenticate(req);
      setPersonal(state, user.id, findSound(idParam(id)).id, { favorite: true });
      return [204];
    }],
    ['DELETE', /^\/favorites\/(\w+)$/, (req, [id]) => {
      const user = authenticate(req);
      setPersonal(state, user.id, findSound(idParam(id)).id, { favorite: false });
      return [204];
    }],
    ['PUT', /^\/shortcuts\/(\w+)$/, async (req, [id]) => {
      const user = authenticate(req);
      const sound = findSound(idParam(id));
      const body = await readJson(req);
      if (body.shortcut !== null && (typeof body.shortcut !== 'string' || body.shortcut.length > 64)) {
        throw new HttpError(400, 'Raccourci invalide.');
      }
      setPersonal(state, user.id, sound.id, { shortcut: body.shortcut ?? undefined });
      return [204];
    }],
    ['GET', /^\/admin\/users$/, (req) => {
      authenticate(req, { admin: true });
      return [200, { users: state.users.map(publicUser) }];
    }],
    ['POST', /^\/admin\/users$/, async (req) => {
      authenticate(req, { admin: true });
      const body = await readJson(req);
      for (const key of ['username', 'displayName', 'password']) {
        if (typeof body[key] !== 'string' || !body[key].trim()) throw new HttpError(400, 'Champs obligatoires manquants.');
      }
      if (body.password.length < 12) throw new HttpError(400, 'Le mot de passe doit contenir au moins 12 caractères.');
      if (!['user', 'admin'].includes(body.role)) throw new HttpError(400, 'Rôle inconnu.');
      if (state.users.some((u) => u.username === body.username)) throw new HttpError(409, 'Cet identifiant existe déjà.');
      const user = addUser(state, body);
      return [201, { user: publicUser(user) }];
    }],
    ['PATCH', /^\/admin\/users\/(\w+)$/, async (req, [id]) => {
      authenticate(req, { admin: true });
      const user = state.users.find((u) => u.id === idParam(id));
      if (!user) throw new HttpError(404, 'Utilisateur introuvable.');
      const body = await readJson(req);
      if ('active' in body) {
        if (typeof body.active !== 'boolean') throw new HttpError(400, 'État invalide.');
        user.active = body.active;
        if (!user.active) endSessionsOf(user.id);
      }
      if ('password' in body) {
        if (typeof body.password !== 'string' || body.password.length < 12) {
          throw new HttpError(400, 'Le mot de passe doit contenir au moins 12 caractères.');
        }
        user.password = hashPassword(body.password);
        endSessionsOf(user.id);
      }
      return [204];
    }],
    ['POST', /^\/admin\/categories$/, async (req) => {
      authenticate(req, { admin: true });
      const body = await readJson(req);
      if (typeof body.name !== 'string' || !body.name.trim()) throw new HttpError(400, 'Nom obligatoire.');
      if (typeof body.color !== 'string' || !/^#[0-9a-f]{3,8}$/i.test(body.color)) throw new HttpError(400, 'Couleur invalide.');
      if (typeof body.icon !== 'string' || !body.icon || [...body.icon].length > 16) throw new HttpError(400, 'Icône invalide.');
      const category = addCategory(state, { name: body.name.trim(), color: body.color, icon: body.icon });
      return [201, { category }];
    }],
    ['GET', /^\/admin\/backup\/archive$/, (req) => {
      authenticate(req, { admin: true });
      return [200, backupArchive(state), 'application/zip'];
    }],
    ['POST', /^\/admin\/backup\/restore$/, async (req) => {
      authenticate(req, { admin: true });
      const parts = await readParts(req, LIMITS.backup);
      const backup = parts.find((p) => p.name === 'backup');
      if (!backup || backup.filename === undefined) throw new HttpError(400, 'Archive manquante.');
      restoreArchive(state, backup.data);
      return [204];
    }],
  ];

  async function handleApi(req, res, url, path) {
    for (const [method, pattern, handler] of routes) {
      const match = pattern.exec(path);
      if (!match) continue;
      if (method !== req.method) continue;
      const [status, body, type] = await handler(req, match.slice(1), url);
      send(res, status, body, type);
      return;
    }
    const exists = routes.some(([, pattern]) => pattern.test(path));
    throw new HttpError(exists ? 405 : 404, exists ? 'Méthode non autorisée.' : 'Ressource introuvable.');
  }

  async function handleControl(req, res, path) {
    if (path === '/__control/faults' && req.method === 'POST') {
      const fault = await readJson(req);
      if (typeof fault.path !== 'string') throw new HttpError(400, 'path required');
      faults.push({ times: Infinity, ...fault });
      return send(res, 204);
    }
    if (path === '/__control/faults' && req.method === 'DELETE') {
      faults = [];
      return send(res, 204);
    }
    if (path === '/__control/requests' && req.method === 'GET') return send(res, 200, { requests });
    if (path === '/__control/requests' && req.method === 'DELETE') {
      requests = [];
      return send(res, 204);
    }
    if (path === '/__control/reset' && req.method === 'POST') {
      const body = await readJson(req).catch(() => ({}));
      state = createState(body.seed ?? seed);
      faults = [];
      requests = [];
      return send(res, 204);
    }
    if (path === '/__control/manifest' && req.method === 'PUT') {
      manifest = await readJson(req);
      return send(res, 204);
    }
    throw new HttpError(404, 'Ressource introuvable.');
  }

  function matchFault(method, path) {
    const fault = faults.find(
      (f) =>
        f.times > 0 &&
        (!f.method || f.method.toUpperCase() === method) &&
        (f.path.endsWith('*') ? path.startsWith(f.path.slice(0, -1)) : f.path === path),
    );
    if (fault) fault.times -= 1;
    return fault;
  }

  async function applyFault(fault, req, res) {
    if (fault.delayMs) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
    if (fault.noAnswer) {
      req.socket.destroy();
      return true;
    }
    if (fault.status === undefined) return false;
    req.resume();
    if (fault.nonJson) send(res, fault.status, fault.body ?? '<html><body>Erreur</body></html>', 'text/html');
    else if (fault.message !== undefined) send(res, fault.status, { message: fault.message });
    else if (fault.body !== undefined) send(res, fault.status, fault.body);
    else send(res, fault.status);
    return true;
  }

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://dev-server.invalid');
    const path = url.pathname;
    try {
      if (req.method === 'OPTIONS') return send(res, 204);
      if (path.startsWith('/__control/')) return await handleControl(req, res, path);
      req.logEntry = {
        method: req.method,
        path,
        query: Object.fromEntries(url.searchParams),
        headers: { ...req.headers },
        time: Date.now(),
      };
      requests.push(req.logEntry);
      if (log) console.log(`${req.method} ${req.url}`);
      const fault = matchFault(req.method, path);
      if (fault && (await applyFault(fault, req, res))) return;
      if (path === '/updates/latest.json' && req.method === 'GET') return send(res, 200, manifest);
      if (path === '/api' || path.startsWith('/api/')) return await handleApi(req, res, url, path.slice(4));
      throw new HttpError(404, 'Ressource introuvable.');
    } catch (error) {
      if (error instanceof HttpError) {
        req.resume();
        return send(res, error.status, error.hasMessage ? { message: error.message } : undefined);
      }
      console.error(error);
      req.resume();
      return send(res, 500, { message: 'Erreur interne du serveur de développement.' });
    }
  });

  return {
    server,
    get state() {
      return state;
    },
    listen(port = 0, host = '127.0.0.1') {
      return new Promise((resolve, reject) => {
        server.once('error', reject);
        server.listen(port, host, () => resolve(server.address().port));
      });
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
