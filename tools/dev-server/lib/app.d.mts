// Types of the development server for the page's TypeScript tests.
import type { Server } from 'node:http';

export interface DevServer {
  server: Server;
  readonly state: unknown;
  listen(port?: number, host?: string): Promise<number>;
  close(): Promise<void>;
}

export function createDevServer(options?: { seed?: 'demo' | 'empty'; log?: boolean }): DevServer;
