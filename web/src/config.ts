// Build constants of the page. Four values are build settings (VITE_QB_* at build time); an absent or empty
// setting takes the default below. Nothing here changes at run time.
import history from './releaseHistory.json';
import type { ReleaseNotes } from './types';

export interface BuildEnv {
  VITE_QB_APP_NAME?: string;
  VITE_QB_API_URL?: string;
  VITE_QB_SERVICE_DOMAIN?: string;
  VITE_QB_UPDATE_MANIFEST_URL?: string;
  VITE_QB_SYNC_INTERVAL_S?: string;
  VITE_QB_UPLOAD_LIMIT_MIB?: string;
}

const MIB = 1_048_576;

export const DEVELOPMENT_API_URL = 'http://localhost:8080/api';
export const DEFAULT_SERVICE_DOMAIN = 'quillbarrow.fr';

// The notes of every version up to the running one, oldest first. Kept as data: the Debian package's changelog
// and the AppStream metainfo are made from it too.
export const releaseHistory: readonly ReleaseNotes[] = history;

function text(value: string | undefined, fallback: string): string {
  const v = value?.trim();
  return v ? v : fallback;
}

function positive(value: string | undefined, fallback: number): number {
  const v = value?.trim();
  if (!v) return fallback;
  const n = Number(v);
  return Number.isFinite(n) && n > 0 ? n : fallback;
}

export function buildConfig(env: BuildEnv, version: string) {
  const domain = text(env.VITE_QB_SERVICE_DOMAIN, DEFAULT_SERVICE_DOMAIN);
  return {
    name: text(env.VITE_QB_APP_NAME, 'QuillBarrow'),
    version,
    serviceDomain: domain,
    apiUrl: text(env.VITE_QB_API_URL, DEVELOPMENT_API_URL),
    updateManifestUrl: text(env.VITE_QB_UPDATE_MANIFEST_URL, `https://www.${domain}/updates/latest.json`),
    syncIntervalMs: positive(env.VITE_QB_SYNC_INTERVAL_S, 30) * 1000,
    updateIntervalMs: 4 * 60 * 60 * 1000,
    maxUploadBytes: positive(env.VITE_QB_UPLOAD_LIMIT_MIB, 25) * MIB,
    maxSourceVideoBytes: 400 * MIB,
    maxCoverBytes: 5 * MIB,
    supportedExtensions: ['mp3', 'wav', 'ogg', 'm4a', 'mp4'] as readonly string[],
    releaseHistory,
  } as const;
}

export type AppConfig = ReturnType<typeof buildConfig>;

export const APP_CONFIG: AppConfig = Object.freeze(buildConfig(import.meta.env as BuildEnv, __QB_VERSION__));
