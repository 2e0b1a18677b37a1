// The member's preferences: their defaults and how a stored set is laid over them.
import type { Preferences, RemotePage, SortMode, Theme, ViewMode } from '../../types';
import type { SliceContext } from './context';

export const REMOTE_SLOTS = 20;

export function defaultRemotePage(): RemotePage {
  return { id: 'page-1', name: 'Page 1', slots: Array<number | null>(REMOTE_SLOTS).fill(null) };
}

export const defaults: Preferences = Object.freeze({
  theme: 'dark',
  viewMode: 'grid',
  sortMode: 'name',
  cardSize: 160,
  animations: true,
  rgbAnimation: true,
  transparency: 0.92,
  microphoneId: '',
  monitoringDeviceId: '',
  virtualDeviceId: '',
  microphoneVolume: 100,
  soundboardVolume: 100,
  monitoring: true,
  polyphonic: false,
  shortcutsEnabled: true,
  closeToTray: true,
  autoStart: true,
  autoStartInitialized: false,
  onboarded: false,
  stopShortcut: 'NUMPAD0',
  remoteEnabled: false,
  remoteToken: '',
  remotePreviewDevice: 'phone',
  remotePages: Object.freeze([defaultRemotePage()]) as unknown as RemotePage[],
}) as Preferences;

export interface PreferencesSlice {
  preferences: Preferences;
  setPreferences(patch: Partial<Preferences>): void;
}

export function preferencesSlice({ set }: SliceContext): PreferencesSlice {
  return {
    preferences: mergePreferences(undefined),
    setPreferences: (patch) => set((state) => ({ preferences: { ...state.preferences, ...patch } })),
  };
}

// A stored set is checked field by field, so an old, foreign or damaged record can never put a value of the
// wrong kind in the store.

type Json = Record<string, unknown>;

export const isRecord = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

const THEMES: readonly Theme[] = ['dark', 'light', 'rgb', 'pink'];
const VIEW_MODES: readonly ViewMode[] = ['compact', 'grid', 'list'];
const SORT_MODES: readonly SortMode[] = ['name', 'recent', 'newest', 'duration'];
const ENUMS: Partial<Record<keyof Preferences, readonly string[]>> = {
  theme: THEMES,
  viewMode: VIEW_MODES,
  sortMode: SORT_MODES,
  remotePreviewDevice: ['phone', 'tablet'],
};

function normaliseSlots(slots: unknown): (number | null)[] {
  const list = Array.isArray(slots) ? slots : [];
  return Array.from({ length: REMOTE_SLOTS }, (_, i) =>
    typeof list[i] === 'number' && Number.isInteger(list[i]) ? (list[i] as number) : null,
  );
}

function normaliseRemotePages(value: unknown): RemotePage[] | undefined {
  if (!Array.isArray(value)) return undefined;
  return value
    .filter((p): p is Json => isRecord(p) && typeof p.id === 'string' && typeof p.name === 'string')
    .map((p) => ({ ...p, id: p.id as string, name: p.name as string, slots: normaliseSlots(p.slots) }));
}

export function mergePreferences(saved: unknown): Preferences {
  const result: Json = { ...defaults, remotePages: defaults.remotePages.map((p) => ({ ...p, slots: [...p.slots] })) };
  if (!isRecord(saved)) return result as unknown as Preferences;
  for (const [key, value] of Object.entries(saved)) {
    if (!(key in defaults)) {
      result[key] = value; // a field of a newer version: kept as it is
      continue;
    }
    const k = key as keyof Preferences;
    if (k === 'remotePages') {
      const pages = normaliseRemotePages(value);
      if (pages) result.remotePages = pages;
    } else if (typeof value === typeof defaults[k] && (typeof value !== 'number' || Number.isFinite(value))) {
      if (!ENUMS[k] || ENUMS[k]!.includes(value as string)) result[k] = value;
    }
  }
  return result as unknown as Preferences;
}
