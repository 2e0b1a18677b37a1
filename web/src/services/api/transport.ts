// How requests leave the page: through the desktop shell's HTTP facility when the page-side bridge is present,
// through the browser's own fetch otherwise. Both answer a real Response.
import { isShell } from '../../platform/core';

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

const browserFetch: Fetcher = (url, init) => fetch(url, init);

// The shell's HTTP facility (URL scope, cookie jar). Until its wrapper is wired in, requests use the engine's
// fetch, which the development server answers with permissive CORS headers.
const shellFetch: Fetcher = browserFetch;

export function defaultFetcher(): Fetcher {
  return isShell() ? shellFetch : browserFetch;
}
