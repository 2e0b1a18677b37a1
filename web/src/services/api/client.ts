// The one client of the server's REST API. Every failure rejects with an `ApiError` record
// {message, status}; nothing is retried.
import { APP_CONFIG } from '../../config';
import type {
  Category,
  NewCategory,
  NewUser,
  Sound,
  SoundPatch,
  SyncDelta,
  UpdateManifest,
  UploadMetadata,
  User,
} from '../../types';
import { safeStorage, STORAGE_KEYS, type KeyValueStore } from '../storage';
import { buildMultipart, type MultipartPart } from './multipart';
import { cleanDelta, cleanLibrary, MalformedAnswer, soundOf, userOf, usersOf } from './records';
import { defaultFetcher, type Fetcher } from './transport';

export interface ApiError {
  message: string;
  status: number;
}

export function isApiError(value: unknown): value is ApiError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as ApiError).message === 'string' &&
    typeof (value as ApiError).status === 'number'
  );
}

export const REQUEST_FAILED = 'La requête a échoué.';

export function mapError(status: number, body: unknown): ApiError {
  const serverMessage =
    typeof body === 'object' && body !== null && !Array.isArray(body) && 'message' in body
      ? String((body as { message: unknown }).message)
      : '';
  let fallback = REQUEST_FAILED;
  if (status === 401) fallback = 'Votre session a expiré.';
  else if (status === 413) fallback = 'Le fichier dépasse la taille autorisée.';
  else if (status >= 500) fallback = 'Le serveur rencontre un problème.';
  return { message: serverMessage || fallback, status };
}

const noAnswer = (): ApiError => ({ message: REQUEST_FAILED, status: 0 });

interface RequestOptions {
  method?: string;
  json?: unknown;
  multipart?: MultipartPart[];
  headers?: Record<string, string>;
}

export interface ApiClientOptions {
  baseUrl: string;
  manifestUrl: string;
  fetch: Fetcher;
  storage: KeyValueStore;
}

export function createApi(options: ApiClientOptions) {
  const { baseUrl, manifestUrl, storage } = options;
  const send = options.fetch;
  let bearer: string | null = storage.getItem(STORAGE_KEYS.token);

  const forgetToken = () => {
    bearer = null;
    storage.removeItem(STORAGE_KEYS.token);
  };

  // A token the server no longer accepts (server restarted, password reset, account disabled) is of no further
  // use: it is forgotten and the listener (the store, which signs the member out) is told. The sign-in and
  // sign-out requests answer 401 for their own reasons and are left to their callers, and so is a password change:
  // its 401 may be about the current password given, not the session.
  let sessionRejected: (() => void) | null = null;
  const OWN_401 = new Set(['/auth/login', '/auth/logout', '/auth/password']);
  const checkSession = (status: number, sentBearer: string | null, path: string) => {
    if (status !== 401 || !sentBearer || OWN_401.has(path)) return;
    if (bearer !== sentBearer) return; // an answer for a session that has already ended
    forgetToken();
    sessionRejected?.();
  };

  async function request<T>(path: string, opts: RequestOptions = {}): Promise<T> {
    const headers: Record<string, string> = { Accept: 'application/json' };
    const sentBearer = bearer;
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    let body: BodyInit | undefined;
    if (opts.json !== undefined) {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(opts.json);
    } else if (opts.multipart) {
      const built = await buildMultipart(opts.multipart);
      headers['Content-Type'] = built.contentType;
      body = built.body as unknown as BodyInit;
    }
    Object.assign(headers, opts.headers);
    let response: Response;
    try {
      response = await send(baseUrl + path, { method: opts.method ?? 'GET', headers, body });
    } catch (error) {
      // The member reads "La requête a échoué."; the transport's own words go to the log.
      console.warn(`${opts.method ?? 'GET'} ${path}: ${error instanceof Error ? error.message : String(error)}`);
      throw noAnswer();
    }
    const contentType = response.headers.get('Content-Type') ?? '';
    const data: unknown = contentType.includes('application/json') ? await response.json() : null;
    if (response.status < 200 || response.status > 299) {
      checkSession(response.status, sentBearer, path);
      throw mapError(response.status, data);
    }
    return data as T;
  }

  function downloadHeaders(): Record<string, string> {
    const headers: Record<string, string> = {};
    if (bearer) headers.Authorization = `Bearer ${bearer}`;
    headers['Cache-Control'] = 'no-cache';
    return headers;
  }

  async function download(path: string, failureToSend: 'status0' | 'passOn', signal?: AbortSignal): Promise<Blob> {
    const sentBearer = bearer;
    let response: Response;
    try {
      response = await send(baseUrl + path, { method: 'GET', headers: downloadHeaders(), ...(signal ? { signal } : {}) });
    } catch (error) {
      if (failureToSend === 'passOn') throw error;
      throw noAnswer();
    }
    if (response.status < 200 || response.status > 299) {
      checkSession(response.status, sentBearer, path);
      throw mapError(response.status, null);
    }
    const blob = await response.blob();
    const type = response.headers.get('Content-Type') ?? blob.type;
    return type && blob.type !== type ? new Blob([blob], { type }) : blob;
  }

  return {
    get hasToken(): boolean {
      return bearer !== null && bearer !== '';
    },
    token(): string | null {
      return bearer || null;
    },
    // Called whenever the server refuses the token of a request (status 401); one listener, the last one set.
    onSessionRejected(listener: (() => void) | null): void {
      sessionRejected = listener;
    },

    async login(username: string, password: string): Promise<User> {
      const answer = await request<{ token: string; user: unknown }>('/auth/login', {
        method: 'POST',
        json: { username, password },
      });
      const user = userOf(answer);
      if (typeof answer.token !== 'string' || answer.token === '') throw new MalformedAnswer('session token');
      bearer = answer.token;
      storage.setItem(STORAGE_KEYS.token, answer.token);
      return user;
    },
    async me(): Promise<User> {
      return userOf(await request('/auth/me'));
    },
    async logout(): Promise<void> {
      try {
        await request('/auth/logout', { method: 'POST' });
      } finally {
        forgetToken();
      }
    },
    async changePassword(currentPassword: string, newPassword: string): Promise<void> {
      await request('/auth/password', { method: 'POST', json: { currentPassword, newPassword } });
      forgetToken();
    },

    async sounds(): Promise<{ sounds: Sound[]; categories: Category[] }> {
      return cleanLibrary(await request('/sounds'));
    },
    downloadSound(id: number): Promise<Blob> {
      return download(`/sounds/${id}/file`, 'status0');
    },
    // `signal` abandons the request (a pad that left the view no longer wants its cover).
    downloadCover(id: number, signal?: AbortSignal): Promise<Blob> {
      return download(`/sounds/${id}/cover`, 'passOn', signal);
    },
    async sync(cursor: string): Promise<SyncDelta> {
      return cleanDelta(await request(`/sync?cursor=${encodeURIComponent(cursor)}`));
    },
    async toggleFavorite(id: number, favorite: boolean): Promise<void> {
      await request(`/favorites/${id}`, { method: favorite ? 'POST' : 'DELETE' });
    },
    async deleteSound(id: number): Promise<void> {
      await request(`/sounds/${id}`, { method: 'DELETE' });
    },
    async updateSound(id: number, patch: SoundPatch): Promise<Sound> {
      const keys = Object.keys(patch);
      const volumeOnly = keys.length === 1 && keys[0] === 'volume' && patch.volume != null;
      const path = `/sounds/${id}/${volumeOnly ? 'volume' : 'details'}`;
      return soundOf(await request(path, { method: 'POST', json: patch }));
    },
    async uploadSound(file: File, metadata: UploadMetadata, onProgress?: (percent: number) => void): Promise<Sound> {
      const meta: Record<string, unknown> = {
        name: metadata.name,
        categoryId: metadata.categoryId ?? null,
        tags: metadata.tags,
        volume: metadata.volume,
      };
      if (metadata.duration !== undefined) meta.duration = metadata.duration;
      if (metadata.emoji !== undefined) meta.emoji = metadata.emoji;
      onProgress?.(10);
      try {
        const answer = await request('/sounds', {
          method: 'POST',
          multipart: [
            { name: 'audio', file, filename: file.name, type: file.type },
            { name: 'metadata', value: JSON.stringify(meta) },
          ],
        });
        const sound = soundOf(answer);
        onProgress?.(90);
        return sound;
      } catch (error) {
        onProgress?.(0);
        throw error;
      }
    },
    async replaceSoundAudio(id: number, file: File, duration: number): Promise<Sound> {
      const answer = await request(`/sounds/${id}/audio`, {
        method: 'POST',
        multipart: [
          { name: 'audio', file, filename: file.name, type: file.type },
          { name: 'metadata', value: JSON.stringify({ duration }) },
        ],
      });
      return soundOf(answer);
    },
    async replaceSoundCover(id: number, file: File): Promise<Sound> {
      const answer = await request(`/sounds/${id}/cover`, {
        method: 'POST',
        multipart: [{ name: 'cover', file, filename: file.name, type: file.type }],
      });
      return soundOf(answer);
    },
    async removeSoundCover(id: number): Promise<Sound> {
      return soundOf(await request(`/sounds/${id}/cover`, { method: 'DELETE' }));
    },

    async users(): Promise<User[]> {
      return usersOf(await request('/admin/users'));
    },
    async createUser(payload: NewUser): Promise<void> {
      await request('/admin/users', { method: 'POST', json: payload });
    },
    async setUserActive(id: number, active: boolean): Promise<void> {
      await request(`/admin/users/${id}`, { method: 'PATCH', json: { active } });
    },
    async resetUserPassword(id: number, password: string): Promise<void> {
      await request(`/admin/users/${id}`, { method: 'PATCH', json: { password } });
    },
    async restoreBackup(file: File): Promise<void> {
      await request('/admin/backup/restore', {
        method: 'POST',
        multipart: [{ name: 'backup', file, filename: file.name, type: file.type }],
      });
    },
    async createCategory(payload: NewCategory): Promise<void> {
      await request('/admin/categories', { method: 'POST', json: payload });
    },
    async setShortcut(id: number, shortcut: string | null): Promise<void> {
      await request(`/shortcuts/${id}`, { method: 'PUT', json: { shortcut } });
    },

    async checkUpdate(): Promise<UpdateManifest> {
      const response = await send(`${manifestUrl}?check=${Date.now()}`, {
        method: 'GET',
        cache: 'no-store',
        headers: { Accept: 'application/json', 'Cache-Control': 'no-cache' },
      });
      if (response.status < 200 || response.status > 299) throw mapError(response.status, null);
      return (await response.json()) as UpdateManifest;
    },
  };
}

export type Api = ReturnType<typeof createApi>;

export const api: Api = createApi({
  baseUrl: APP_CONFIG.apiUrl,
  manifestUrl: APP_CONFIG.updateManifestUrl,
  fetch: defaultFetcher(),
  storage: safeStorage,
});
