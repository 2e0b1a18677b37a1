// The upload and edit windows against the real development server, started in-process on 127.0.0.1. A test file
// routes the page's API client to it with
//   vi.mock('../../services/api/client', async (original) =>
//     (await import('./UploadModal.testkit')).routedApiModule(await original()));
// and calls useDevServerSession() to start it and sign a member in before each test.
import { configure } from '@testing-library/react';
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { createDevServer } from '../../../../tools/dev-server/lib/app.mjs';
import type * as ClientModule from '../../services/api/client';
import { ensureBlobArrayBuffer } from '../../services/audio/trim.testkit';

export interface StoredSound {
  id: number;
  name: string;
  filename: string;
  audio: Uint8Array;
  mime: string;
  duration: number;
  tags: string[];
  emoji: string | null;
  cover: Uint8Array | null;
}

// The server with the part of its state these tests read.
export interface DevServer {
  readonly state: { sounds: StoredSound[]; categories: Array<{ id: number; name: string }> };
  listen(port?: number, host?: string): Promise<number>;
  close(): Promise<void>;
}

export interface LoggedRequest {
  method: string;
  path: string;
}

const PLACEHOLDER = 'http://dev.invalid';
const dev: { base: string; server: DevServer | null } = { base: '', server: null };

// The client module with its `api` sending to the development server of this test file.
export function routedApiModule(actual: typeof ClientModule): typeof ClientModule {
  const memory = new Map<string, string>();
  return {
    ...actual,
    api: actual.createApi({
      baseUrl: `${PLACEHOLDER}/api`,
      manifestUrl: `${PLACEHOLDER}/updates/latest.json`,
      storage: {
        getItem: (k) => memory.get(k) ?? null,
        setItem: (k, v) => void memory.set(k, v),
        removeItem: (k) => void memory.delete(k),
      },
      fetch: async (url, init) => jsdomResponse(await fetch(url.replace(PLACEHOLDER, dev.base), init)),
    }),
  };
}

// Starts the server for the file; before each test: a fresh demo library, "zoe" signed in, the store holding her
// library, no toasts, an empty request log.
export function useDevServerSession(): { readonly server: DevServer; readonly base: string } {
  beforeAll(async () => {
    // Conversions and uploads take real time; a machine busy with a build may need more than the default second.
    configure({ asyncUtilTimeout: 10_000 });
    ensureBlobArrayBuffer();
    dev.server = createDevServer({ seed: 'demo' }) as unknown as DevServer;
    dev.base = `http://127.0.0.1:${await dev.server.listen(0, '127.0.0.1')}`;
  });
  afterAll(() => dev.server?.close());
  beforeEach(async () => {
    const [{ api }, { useAppStore }] = await Promise.all([
      import('../../services/api/client'),
      import('../../stores/appStore'),
    ]);
    await resetServer(dev.base);
    const user = await api.login('zoe', 'quillbarrow-zoe');
    const library = await api.sounds();
    useAppStore.setState({ user, sounds: library.sounds, categories: library.categories, toasts: [] });
    await clearRequestLog(dev.base);
  });
  return {
    get server() {
      return dev.server!;
    },
    get base() {
      return dev.base;
    },
  };
}

export async function requestLog(base: string): Promise<string[]> {
  const answer = (await (await fetch(`${base}/__control/requests`)).json()) as { requests: LoggedRequest[] };
  return answer.requests.map((r) => `${r.method} ${r.path}`);
}

export async function clearRequestLog(base: string): Promise<void> {
  await fetch(`${base}/__control/requests`, { method: 'DELETE' });
}

async function control(base: string, path: string, body: unknown): Promise<void> {
  const answer = await fetch(`${base}/__control/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  if (!answer.ok) throw new Error(`development server refused ${path}: ${answer.status}`);
}

// Makes the matching requests fail (status, message, noAnswer…; see the server's control routes).
export const addFault = (base: string, fault: Record<string, unknown>) => control(base, 'faults', fault);

export const resetServer = (base: string) => control(base, 'reset', {});

// Answers of node's fetch carry node Blobs, which jsdom's File cannot read: hand the page jsdom Blobs.
export function jsdomResponse(answer: Response): Response {
  const blob = answer.blob.bind(answer);
  Object.defineProperty(answer, 'blob', {
    value: async () => {
      const bytes = new Uint8Array(await (await blob()).arrayBuffer());
      return new Blob([bytes], { type: answer.headers.get('Content-Type') ?? '' });
    },
  });
  return answer;
}
