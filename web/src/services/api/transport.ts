// How requests leave the page: through the desktop shell's HTTP facility when the page-side bridge is present,
// through the browser's own fetch otherwise. Both answer a real Response.
import { isShell } from '../../platform/core';
import { fetch as pluginFetch } from '../../platform/http';

export type Fetcher = (url: string, init: RequestInit) => Promise<Response>;

const browserFetch: Fetcher = (url, init) => fetch(url, init);

// The shell's HTTP facility (URL scope checked natively, cookie jar, bodies through the byte channel).
const shellFetch: Fetcher = (url, init) => pluginFetch(url, init);

export function defaultFetcher(): Fetcher {
  return isShell() ? shellFetch : browserFetch;
}
