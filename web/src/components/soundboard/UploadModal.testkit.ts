// The upload and edit windows against the real development server, started in-process on 127.0.0.1. Test files
// route the page's API client to it with `routedApiModule` inside their vi.mock of the client module.
// @ts-expect-error -- the development server is plain JavaScript without type declarations
import { createDevServer } from '../../../../tools/dev-server/lib/app.mjs';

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

export interface DevServer {
  readonly state: { sounds: StoredSound[]; categories: Array<{ id: number; name: string }> };
  listen(port?: number, host?: string): Promise<number>;
  close(): Promise<void>;
}

export interface LoggedRequest {
  method: string;
  path: string;
}

export async function startDevServer(): Promise<{ server: DevServer; base: string }> {
  const server = createDevServer({ seed: 'demo' }) as DevServer;
  const port = await server.listen(0, '127.0.0.1');
  return { server, base: `http://127.0.0.1:${port}` };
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
