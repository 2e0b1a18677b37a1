// Rules shared by the upload and edit windows: which files are accepted, how tags are read, when a selection
// counts as moved, when a video must be converted, how a chosen sound is prepared, and how a batch's progress is
// shown.
import { type TrimSelection, convertVideoToMp3, isVideoSource, trimAudioToWav } from '../../services/audio/trim';

export const EMOJI_PRESETS = ['😂', '📢', '🤯', '🎵', '💥', '👀', '✨', '🎙️', '🐸', '💀', '❤️', '🔥'] as const;
export const DEFAULT_EMOJI = '🔊';
export const AUDIO_ACCEPT = 'audio/mpeg,audio/wav,audio/ogg,audio/mp4,video/mp4';
// A selection within this distance of the file's edges counts as the whole file.
export const MOVED_THRESHOLD_SECONDS = 0.01;
export const NO_VALID_FILE_MESSAGE = 'Aucun fichier valide.';

export interface UploadLimits {
  supportedExtensions: readonly string[];
  maxUploadBytes: number;
  maxSourceVideoBytes: number;
}

const MIB = 1024 * 1024;

export function megabytes(bytes: number): number {
  return bytes / MIB;
}

// Sizes shown to the member: MiB with one decimal.
export function formatSize(bytes: number): string {
  return `${megabytes(bytes).toFixed(1)} Mo`;
}

// The text after the last dot, lower-cased; a name without a dot is taken whole.
export function fileExtension(name: string): string {
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
}

export interface FileSelection {
  accepted: File[];
  rejected: string[];
}

export function screenUploadFiles(files: readonly File[], limits: UploadLimits): FileSelection {
  const accepted: File[] = [];
  const rejected: string[] = [];
  for (const file of files) {
    if (!limits.supportedExtensions.includes(fileExtension(file.name))) {
      rejected.push(`${file.name} (format non pris en charge)`);
      continue;
    }
    const limit = isVideoSource(file) ? limits.maxSourceVideoBytes : limits.maxUploadBytes;
    if (file.size > limit) {
      rejected.push(`${file.name} (taille source supérieure à ${megabytes(limit)} Mo)`);
      continue;
    }
    accepted.push(file);
  }
  return { accepted, rejected };
}

// The error line after a choice: null when every file was kept.
export function selectionMessage({ accepted, rejected }: FileSelection): string | null {
  if (accepted.length === 0) return rejected.length > 0 ? rejected.join(' · ') : NO_VALID_FILE_MESSAGE;
  if (rejected.length === 0) return null;
  return `${rejected.length} fichier(s) ignoré(s) : ${rejected.join(' · ')}`;
}

// The tags text split at commas, each trimmed, empty ones dropped.
export function parseTags(text: string): string[] {
  return text
    .split(',')
    .map((tag) => tag.trim())
    .filter((tag) => tag.length > 0);
}

export function isSelectionMoved(selection: TrimSelection): boolean {
  return (
    selection.start > MOVED_THRESHOLD_SECONDS || selection.end < selection.duration - MOVED_THRESHOLD_SECONDS
  );
}

// A video is converted when the member asks for it, and always when it is above the upload limit.
export function needsConversion(file: File, conversionChosen: boolean, maxUploadBytes: number): boolean {
  return isVideoSource(file) && (conversionChosen || file.size > maxUploadBytes);
}

// The file sent for one sound cut in the trimmer: a video that must be converted becomes an MP3 of the selection
// (`onConverting` is told first), audio whose selection was moved becomes a WAV extract, anything else goes as is.
export async function prepareSelectedAudio(
  file: File,
  selection: TrimSelection,
  conversionChosen: boolean,
  maxUploadBytes: number,
  onConverting?: () => void,
): Promise<File> {
  if (needsConversion(file, conversionChosen, maxUploadBytes)) {
    onConverting?.();
    return convertVideoToMp3(file, selection);
  }
  if (isSelectionMoved(selection)) return trimAudioToWav(file, selection, maxUploadBytes);
  return file;
}

// Overall progress (percent) of file `index` (1-based) of `count` when its upload reports `value` (0..100).
export function batchProgress(index: number, count: number, value: number): number {
  return ((index - 1 + value / 100) / count) * 100;
}
