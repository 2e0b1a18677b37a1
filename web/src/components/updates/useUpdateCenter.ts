// State of the update centre: the release notes of the versions installed since the last one seen, the
// periodic check of the update manifest, and the installation of an announced version.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  compareVersions,
  isUpdateManifest,
  releasesBetween,
  type ReleaseNotes,
} from '../../services/updates/releases';
import type { UpdateManifest } from '../../types';

export const SEEN_RELEASE_KEY = 'quillbarrow.seen-release';
export const FIRST_CHECK_DELAY_MS = 1_800;

export interface UpdateCenterDeps {
  runningVersion: string;
  releaseHistory: readonly ReleaseNotes[];
  intervalMs: number;
  checkUpdate(): Promise<unknown>;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  // Downloads and starts the installer; rejects with the failure to show.
  install(downloadUrl: string): Promise<void>;
  toastError(error: unknown): void;
}

export interface UpdateCenterState {
  available: UpdateManifest | null;
  updateOpen: boolean;
  downloading: boolean;
  installed: ReleaseNotes[];
  notesShown: boolean;
  openUpdate(): void;
  closeUpdate(): void;
  dismissCard(): void;
  closeNotes(): void;
  startInstall(): void;
}

export function useUpdateCenter(deps: UpdateCenterDeps): UpdateCenterState {
  const depsRef = useRef(deps);
  depsRef.current = deps;

  const [installed] = useState<ReleaseNotes[]>(() =>
    releasesBetween(deps.releaseHistory, deps.storage.getItem(SEEN_RELEASE_KEY), deps.runningVersion),
  );
  const [notesOpen, setNotesOpen] = useState(() => installed.length > 0);
  const [available, setAvailable] = useState<UpdateManifest | null>(null);
  const [updateOpen, setUpdateOpen] = useState(false);
  const [downloading, setDownloading] = useState(false);

  useEffect(() => {
    let mounted = true;
    let firstCheck = true;
    const check = async () => {
      const opensDialog = firstCheck;
      try {
        const manifest = await depsRef.current.checkUpdate();
        if (!mounted || !isUpdateManifest(manifest)) return;
        if (compareVersions(manifest.version, depsRef.current.runningVersion) > 0) {
          setAvailable(manifest);
          if (opensDialog) setUpdateOpen(true);
        }
      } catch {
        // An automatic check stays silent; the next one tries again.
      } finally {
        if (opensDialog) firstCheck = false;
      }
    };
    let interval: ReturnType<typeof setInterval> | undefined;
    const first = setTimeout(() => {
      void check();
      interval = setInterval(() => void check(), depsRef.current.intervalMs);
    }, FIRST_CHECK_DELAY_MS);
    return () => {
      mounted = false;
      clearTimeout(first);
      if (interval !== undefined) clearInterval(interval);
    };
  }, []);

  const startInstall = useCallback(() => {
    if (!available) return;
    setDownloading(true);
    depsRef.current.install(available.downloadUrl).catch((error: unknown) => {
      depsRef.current.toastError(error);
      setDownloading(false);
    });
  }, [available]);

  const closeNotes = useCallback(() => {
    depsRef.current.storage.setItem(SEEN_RELEASE_KEY, depsRef.current.runningVersion);
    setNotesOpen(false);
  }, []);

  const updateShown = updateOpen && available !== null;
  return {
    available,
    updateOpen: updateShown,
    downloading,
    installed,
    notesShown: notesOpen && !updateShown,
    openUpdate: () => setUpdateOpen(true),
    closeUpdate: () => setUpdateOpen(false),
    dismissCard: () => setAvailable(null),
    closeNotes,
    startInstall,
  };
}
