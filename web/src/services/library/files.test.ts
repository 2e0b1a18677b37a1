import { afterEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../../test/fakeBridge';
import { sound } from '../../test/fixtures';
import {
  backupFileName,
  exportBackup,
  NO_SESSION,
  RESTORE_CONFIRMATION,
  restoreBackup,
  restoreFileName,
  saveSoundAsMp3,
  type FileAccess,
} from './files';

afterEach(() => {
  delete window.__QB__;
});

function files(chosen: string | null, bytes = new Uint8Array([1, 2, 3])) {
  const written: { path: string; data: Blob | Uint8Array }[] = [];
  const access: FileAccess & { written: typeof written; dialogs: unknown[] } = {
    written,
    dialogs: [],
    saveDialog: vi.fn(async (o) => (access.dialogs.push(o), chosen)),
    openDialog: vi.fn(async (o) => (access.dialogs.push(o), chosen)),
    readFile: vi.fn(async () => bytes),
    writeFile: vi.fn(async (path, data) => void written.push({ path, data })),
  };
  return access;
}

describe('backup names', () => {
  it.each<[string, string]>([
    ['2026-12-16T23:59:59Z', 'quillbarrow-backup-2026-12-16.zip'],
    ['2026-12-16T23:30:00-02:00', 'quillbarrow-backup-2026-12-17.zip'],
    ['2027-01-01T00:30:00+01:00', 'quillbarrow-backup-2026-12-31.zip'],
  ])('%s in UTC gives %s', (when, name) => {
    expect(backupFileName(new Date(when))).toBe(name);
  });

  it.each<[string, string]>([
    ['/home/zoe/sauvegardes/lundi.zip', 'lundi.zip'],
    ['C:\\Users\\zoe\\mardi.zip', 'mardi.zip'],
    ['/home/zoe/', 'backup.zip'],
    ['', 'backup.zip'],
  ])('restore path %j sends %j', (path, name) => {
    expect(restoreFileName(path)).toBe(name);
  });
});

describe('backup export', () => {
  it('hands the archive URL, the token and the chosen path to the native download', async () => {
    const bridge = installBridge();
    const access = files('/home/zoe/b.zip');
    expect(await exportBackup({ files: access, token: () => 'tok', now: new Date('2026-12-16T10:00:00Z'), apiUrl: 'https://api.example.org/api' })).toBe(true);
    expect(access.dialogs).toEqual([{ defaultPath: 'quillbarrow-backup-2026-12-16.zip', filters: [{ name: 'Sauvegarde QuillBarrow', extensions: ['zip'] }] }]);
    expect(bridge.calls).toEqual([
      { command: 'download_authenticated_file', args: { url: 'https://api.example.org/api/admin/backup/archive', token: 'tok', path: '/home/zoe/b.zip' } },
    ]);
  });

  it.each<[string, string | null, string | null, string | null]>([
    ['cancelled', null, 'tok', null],
    ['no token held', '/b.zip', null, NO_SESSION],
  ])('%s: nothing is downloaded', async (_label, chosen, token, failure) => {
    const bridge = installBridge();
    const run = exportBackup({ files: files(chosen), token: () => token });
    if (failure) await expect(run).rejects.toThrow(failure);
    else expect(await run).toBe(false);
    expect(bridge.calls).toEqual([]);
  });
});

describe('backup restore', () => {
  it('uploads the chosen file as a zip named by the last path segment', async () => {
    const api = { restoreBackup: vi.fn(async (_file: File) => {}) };
    const confirm = vi.fn(() => true);
    expect(await restoreBackup({ files: files('C:\\backups\\old.zip'), confirm, api })).toBe(true);
    expect(confirm).toHaveBeenCalledWith(RESTORE_CONFIRMATION);
    const file = api.restoreBackup.mock.calls[0][0] as File;
    expect([file.name, file.type, file.size]).toEqual(['old.zip', 'application/zip', 3]);
  });

  it.each<[string, string | null, boolean]>([
    ['cancelled dialog', null, true],
    ['declined confirmation', '/b.zip', false],
  ])('%s sends nothing', async (_label, chosen, accept) => {
    const api = { restoreBackup: vi.fn(async (_file: File) => {}) };
    const access = files(chosen);
    expect(await restoreBackup({ files: access, confirm: () => accept, api })).toBe(false);
    expect(access.readFile).not.toHaveBeenCalled();
    expect(api.restoreBackup).not.toHaveBeenCalled();
  });
});

describe('sound saved as MP3', () => {
  const mp3 = (isMp3: boolean) => ({
    isMp3Data: vi.fn(async () => isMp3),
    convertAudioToMp3: vi.fn(async (f: File) => new File([f], 'converted.mp3', { type: 'audio/mpeg' })),
  });
  const api = { downloadSound: vi.fn(async () => new Blob(['RIFF'], { type: 'audio/wav' })) };

  it.each<[string, boolean, string]>([
    ['MP3 data is written as fetched', true, 'audio/wav'],
    ['other audio is converted first', false, 'audio/mpeg'],
  ])('%s', async (_label, isMp3, writtenType) => {
    const access = files('/home/zoe/x.mp3');
    const tools = mp3(isMp3);
    expect(await saveSoundAsMp3(sound(4, { name: 'Cri: "fort"', filename: 'cri.wav' }), { api, files: access, mp3: tools })).toBe(true);
    expect(access.dialogs).toEqual([{ defaultPath: 'Cri_ _fort_.mp3', filters: [{ name: 'Fichier MP3', extensions: ['mp3'] }] }]);
    expect(access.written.map((w) => [w.path, (w.data as Blob).type])).toEqual([['/home/zoe/x.mp3', writtenType]]);
    if (!isMp3) {
      const given = tools.convertAudioToMp3.mock.calls[0][0];
      expect([given.name, given.type]).toEqual(['cri.wav', 'audio/wav']);
    }
  });

  it('cancelling the dialog fetches nothing', async () => {
    const fetchSound = { downloadSound: vi.fn() };
    expect(await saveSoundAsMp3(sound(1), { api: fetchSound, files: files(null), mp3: mp3(true) })).toBe(false);
    expect(fetchSound.downloadSound).not.toHaveBeenCalled();
  });
});
