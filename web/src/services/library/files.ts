// Files the library views and the administration page exchange with the member's disk: a sound saved as MP3,
// the backup archive exported and restored. Dialogs and file access go through the framework's plugins.
import { APP_CONFIG } from '../../config';
import { invoke } from '../../platform/core';
import * as dialog from '../../platform/dialog';
import type { DialogFilter } from '../../platform/dialog';
import { readFile, writeFile } from '../../platform/fs';
import type { Sound } from '../../types';
import type { Api } from '../api/client';
import { convertAudioToMp3, isMp3Data } from '../audio/trim';
import { safeFileBase } from './views';

export interface FileAccess {
  saveDialog(options: { defaultPath: string; filters: DialogFilter[] }): Promise<string | null>;
  openDialog(options: { filters: DialogFilter[] }): Promise<string | null>;
  readFile(path: string): Promise<Uint8Array>;
  writeFile(path: string, data: Blob | Uint8Array): Promise<void>;
}

export const shellFiles: FileAccess = { saveDialog: dialog.save, openDialog: dialog.open, readFile, writeFile };

// ---- Sound saved as MP3 ------------------------------------------------------------------------------------

export interface Mp3Tools {
  isMp3Data(blob: Blob): Promise<boolean>;
  convertAudioToMp3(file: File): Promise<File>;
}

export const mediaMp3Tools: Mp3Tools = {
  isMp3Data,
  convertAudioToMp3: (file) => convertAudioToMp3(file),
};

export const MP3_FILTER: DialogFilter = { name: 'Fichier MP3', extensions: ['mp3'] };

// Asks where to save, fetches the sound, converts it unless it already is MP3 data, writes it. Answers false
// when the member cancelled the dialog.
export async function saveSoundAsMp3(
  sound: Pick<Sound, 'id' | 'name' | 'filename'>,
  deps: { api: Pick<Api, 'downloadSound'>; files: FileAccess; mp3: Mp3Tools },
): Promise<boolean> {
  const path = await deps.files.saveDialog({ defaultPath: `${safeFileBase(sound.name)}.mp3`, filters: [MP3_FILTER] });
  if (!path) return false;
  const blob = await deps.api.downloadSound(sound.id);
  const data = (await deps.mp3.isMp3Data(blob))
    ? blob
    : await deps.mp3.convertAudioToMp3(new File([blob], sound.filename, { type: blob.type }));
  await deps.files.writeFile(path, data);
  return true;
}

// ---- Backup ---------------------------------------------------------------------------------------------------

export const BACKUP_FILTER: DialogFilter = { name: 'Sauvegarde QuillBarrow', extensions: ['zip'] };

// "quillbarrow-backup-YYYY-MM-DD.zip", the date in UTC.
export function backupFileName(now: Date): string {
  return `quillbarrow-backup-${now.toISOString().slice(0, 10)}.zip`;
}

// The last segment of a chosen path (either separator), "backup.zip" when it is empty.
export function restoreFileName(path: string): string {
  const last = path.split(/[\\/]/).pop() ?? '';
  return last === '' ? 'backup.zip' : last;
}

export const NO_SESSION = 'Session absente';

// Save dialog, then the native side downloads the archive with the member's token and writes it. Answers false
// when the member cancelled.
export async function exportBackup(deps: {
  files: Pick<FileAccess, 'saveDialog'>;
  token: () => string | null;
  now?: Date;
  apiUrl?: string;
}): Promise<boolean> {
  const path = await deps.files.saveDialog({ defaultPath: backupFileName(deps.now ?? new Date()), filters: [BACKUP_FILTER] });
  if (!path) return false;
  const token = deps.token();
  if (!token) throw new Error(NO_SESSION);
  await invoke('download_authenticated_file', { url: `${deps.apiUrl ?? APP_CONFIG.apiUrl}/admin/backup/archive`, token, path });
  return true;
}

export const RESTORE_CONFIRMATION =
  'Cette restauration va remplacer tous les comptes, sons, favoris, catégories et raccourcis actuels. Continuer ?';

// Open dialog, confirmation, file read, upload. Answers false when the member cancelled or declined.
export async function restoreBackup(deps: {
  files: Pick<FileAccess, 'openDialog' | 'readFile'>;
  confirm: (message: string) => boolean;
  api: Pick<Api, 'restoreBackup'>;
}): Promise<boolean> {
  const path = await deps.files.openDialog({ filters: [BACKUP_FILTER] });
  if (!path) return false;
  if (!deps.confirm(RESTORE_CONFIRMATION)) return false;
  const bytes = await deps.files.readFile(path);
  await deps.api.restoreBackup(new File([bytes as BlobPart], restoreFileName(path), { type: 'application/zip' }));
  return true;
}
