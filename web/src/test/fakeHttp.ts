// A fake transport for the REST client: routes "METHOD /path" to handlers and records every request.
import { createApi } from '../services/api/client';
import type { KeyValueStore } from '../services/storage';

export interface Recorded {
  method: string;
  path: string;
  headers: Record<string, string>;
  body: unknown;
}

export type Handler = (req: Recorded) => Response | Promise<Response> | 'down';

export const BASE = 'http://127.0.0.1:9/api';

export function json(status: number, body: unknown): Response {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => void (data[k] = v),
    removeItem: (k) => void delete data[k],
  };
}

export function fakeServer(routes: Record<string, Handler> = {}, storage: KeyValueStore = memoryStorage()) {
  const requests: Recorded[] = [];
  const handlers = { ...routes };
  const api = createApi({
    baseUrl: BASE,
    manifestUrl: 'https://www.example.org/updates/latest.json',
    storage,
    fetch: async (url, init) => {
      const req: Recorded = {
        method: init.method ?? 'GET',
        path: url.slice(BASE.length).split('?')[0],
        headers: { ...(init.headers as Record<string, string>) },
        body: typeof init.body === 'string' ? JSON.parse(init.body) : init.body,
      };
      requests.push(req);
      const handler = handlers[`${req.method} ${req.path}`];
      const answer = handler ? await handler(req) : json(404, { message: `no route ${req.method} ${req.path}` });
      if (answer === 'down') throw new TypeError('Failed to fetch');
      return answer;
    },
  });
  return { api, requests, handlers };
}
