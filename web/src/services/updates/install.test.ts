import { describe, expect, it, vi } from 'vitest';
import { installUpdate, type InstallDeps } from './install';

function deps(shell: boolean, invoke: InstallDeps['invoke']) {
  const log: string[] = [];
  const d: InstallDeps = {
    isShell: () => shell,
    invoke: vi.fn(async <T,>(command: string, args: Record<string, unknown>) => {
      log.push(`${command}:${JSON.stringify(args)}`);
      return invoke<T>(command, args);
    }) as InstallDeps['invoke'],
    openExternal: (url) => log.push(`open:${url}`),
    toastSuccess: (m) => log.push(`toast:${m}`),
  };
  return { d, log };
}

describe('installUpdate', () => {
  const url = 'https://www.quillbarrow.fr/downloads/setup.exe';

  it('downloads, announces, then launches the installer inside the shell', async () => {
    const { d, log } = deps(true, async <T,>(command: string) => (command === 'download_update' ? '/run/qb/setup.exe' : null) as T);
    await installUpdate(url, d);
    expect(log).toEqual([
      `download_update:{"url":"${url}"}`,
      'toast:Téléchargement terminé. L’installation va démarrer.',
      'launch_update:{"path":"/run/qb/setup.exe"}',
    ]);
  });

  it('a refused download rejects with the native text and launches nothing', async () => {
    const { d, log } = deps(true, async () => Promise.reject('Adresse de mise à jour non autorisée'));
    await expect(installUpdate(url, d)).rejects.toBe('Adresse de mise à jour non autorisée');
    expect(log).toEqual([`download_update:{"url":"${url}"}`]);
  });

  it('opens the address outside the shell', async () => {
    const { d, log } = deps(false, async () => Promise.reject('unused'));
    await installUpdate(url, d);
    expect(log).toEqual([`open:${url}`]);
  });
});
