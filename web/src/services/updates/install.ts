// Installing an announced update: inside the desktop shell the native side downloads the installer from the
// group's site and starts it (the program then ends); in a plain browser the download address opens in a new
// browsing context.
import { invoke as shellInvoke, isShell as shellPresent } from '../../platform/core';

export const DOWNLOAD_DONE = 'Téléchargement terminé. L’installation va démarrer.';
export const DOWNLOAD_FAILED = 'Impossible de télécharger la mise à jour.';

export interface InstallDeps {
  isShell(): boolean;
  invoke<T>(command: string, args: Record<string, unknown>): Promise<T>;
  openExternal(url: string): void;
  toastSuccess(message: string): void;
}

export const defaultInstallDeps: Omit<InstallDeps, 'toastSuccess'> = {
  isShell: shellPresent,
  invoke: (command, args) => shellInvoke(command, args),
  openExternal: (url) => {
    window.open(url, '_blank', 'noopener,noreferrer');
  },
};

// Resolves once the installer has been started (or the address opened); rejects with the native failure, which
// the caller shows with `describeError` (…, DOWNLOAD_FAILED).
export async function installUpdate(downloadUrl: string, deps: InstallDeps): Promise<void> {
  if (!deps.isShell()) {
    deps.openExternal(downloadUrl);
    return;
  }
  const path = await deps.invoke<string>('download_update', { url: downloadUrl });
  deps.toastSuccess(DOWNLOAD_DONE);
  await deps.invoke('launch_update', { path });
}
