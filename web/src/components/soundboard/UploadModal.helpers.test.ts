import { describe, expect, it } from 'vitest';
import { buildDetailsChange, initialEmoji, type EditableSound } from './EditSoundModal.helpers';
import {
  batchProgress,
  fileExtension,
  isSelectionMoved,
  needsConversion,
  parseTags,
  screenUploadFiles,
  selectionMessage,
} from './UploadModal.helpers';
import { sizedFile } from './CoverPicker.testkit';

const MIB = 1024 * 1024;
const LIMITS = {
  supportedExtensions: ['mp3', 'wav', 'ogg', 'm4a', 'mp4'],
  maxUploadBytes: 25 * MIB,
  maxSourceVideoBytes: 400 * MIB,
};

describe('choosing files', () => {
  it('keeps supported files within their limit and words every rejection', () => {
    const selection = screenUploadFiles(
      [sizedFile('a.mp3', MIB, 'audio/mpeg'), sizedFile('b.flac', MIB, 'audio/flac'), sizedFile('c.mp4', 450 * MIB, 'video/mp4')],
      LIMITS,
    );
    expect(selection.accepted.map((f) => f.name)).toEqual(['a.mp3']);
    expect(selection.rejected).toEqual(['b.flac (format non pris en charge)', 'c.mp4 (taille source supérieure à 400 Mo)']);
    expect(selectionMessage(selection)).toBe(
      '2 fichier(s) ignoré(s) : b.flac (format non pris en charge) · c.mp4 (taille source supérieure à 400 Mo)',
    );
  });

  it('refuses a 30 MiB WAV but takes a 300 MiB MP4 and files exactly at the limit', () => {
    const selection = screenUploadFiles(
      [
        sizedFile('big.WAV', 30 * MIB, 'audio/wav'),
        sizedFile('film.mp4', 300 * MIB, 'video/mp4'),
        sizedFile('edge.ogg', 25 * MIB, 'audio/ogg'),
        sizedFile('mp3', 10, ''),
      ],
      LIMITS,
    );
    expect(selection.accepted.map((f) => f.name)).toEqual(['film.mp4', 'edge.ogg', 'mp3']);
    expect(selection.rejected).toEqual(['big.WAV (taille source supérieure à 25 Mo)']);
  });

  it('says why nothing was kept', () => {
    expect(selectionMessage({ accepted: [], rejected: [] })).toBe('Aucun fichier valide.');
    expect(selectionMessage({ accepted: [], rejected: ['x (format non pris en charge)', 'y (format non pris en charge)'] })).toBe(
      'x (format non pris en charge) · y (format non pris en charge)',
    );
    expect(selectionMessage({ accepted: [sizedFile('a.mp3', 1)], rejected: [] })).toBeNull();
  });

  it.each([
    ['Clip.Final.MP3', 'mp3'],
    ['noext', 'noext'],
    ['trailing.', ''],
  ])('the extension of %s is "%s"', (name, ext) => {
    expect(fileExtension(name)).toBe(ext);
  });
});

describe('submission rules', () => {
  it('reads tags from a comma list', () => {
    expect(parseTags('  meme , drôle,, voix  ,  ')).toEqual(['meme', 'drôle', 'voix']);
    expect(parseTags('')).toEqual([]);
  });

  it.each([
    [{ start: 0, end: 10, duration: 10 }, false],
    [{ start: 0.005, end: 10, duration: 10 }, false],
    [{ start: 0.05, end: 10, duration: 10 }, true],
    [{ start: 0, end: 9.995, duration: 10 }, false],
    [{ start: 0, end: 9.9, duration: 10 }, true],
  ])('selection %j moved: %s', (selection, moved) => {
    expect(isSelectionMoved(selection)).toBe(moved);
  });

  it('converts videos when asked and always above the upload limit', () => {
    const small = sizedFile('clip.mp4', 10 * MIB, 'video/mp4');
    const big = sizedFile('clip.mp4', 30 * MIB, 'video/mp4');
    const audio = sizedFile('a.m4a', 30 * MIB, 'audio/mp4');
    expect([
      needsConversion(small, true, LIMITS.maxUploadBytes),
      needsConversion(small, false, LIMITS.maxUploadBytes),
      needsConversion(big, false, LIMITS.maxUploadBytes),
      needsConversion(audio, true, LIMITS.maxUploadBytes),
    ]).toEqual([true, false, true, false]);
  });

  it('scales each upload’s progress into the batch', () => {
    expect(batchProgress(2, 3, 10)).toBeCloseTo(36.67, 2);
    expect(batchProgress(2, 3, 90)).toBeCloseTo(63.33, 2);
    expect(batchProgress(3, 3, 0)).toBeCloseTo(66.67, 2);
    expect(batchProgress(1, 1, 90)).toBe(90);
  });
});

describe('edit changes', () => {
  const sound: EditableSound = {
    name: 'Cri',
    categoryId: 2,
    category: { icon: '🎬' },
    tags: ['a', 'b'],
    volume: 100,
    emoji: null,
  };
  const untouched = { name: 'Cri', categoryId: 2, tagsText: 'a, b', emoji: initialEmoji(sound) };

  it('starts the emoji from the sound, its category or the default', () => {
    expect(initialEmoji(sound)).toBe('🎬');
    expect(initialEmoji({ ...sound, emoji: '🐸' })).toBe('🐸');
    expect(initialEmoji({ ...sound, category: null })).toBe('🔊');
  });

  it.each([
    ['nothing changed', {}, {}],
    ['name trimmed to the same', { name: '  Cri ' }, {}],
    ['name', { name: ' Cri 2 ' }, { name: 'Cri 2' }],
    ['category removed', { categoryId: null }, { categoryId: null }],
    ['emoji emptied', { emoji: '  ' }, { emoji: null }],
    ['emoji changed', { emoji: '🔥' }, { emoji: '🔥' }],
    ['tags reordered', { tagsText: 'b, a' }, { tags: ['b', 'a'] }],
    ['tags same after trimming', { tagsText: ' a ,, b ' }, {}],
    ['tag removed', { tagsText: 'a' }, { tags: ['a'] }],
  ])('%s', (_label, patch, expected) => {
    expect(buildDetailsChange(sound, { ...untouched, ...patch }, initialEmoji(sound))).toEqual(expected);
  });
});
