// Audio preparation done in the page before anything is uploaded: cutting a selection into a 16-bit WAV that
// fits the upload limit, converting a file (a video's sound track included) to MP3, and telling videos and MP3
// data apart. Every function here is stateless: each decode and each conversion makes and releases its own
// audio context and encoder.
import { probeAudio } from './probe';
import type { Mp3Encoder } from './trimEncoder';

export interface TrimSelection {
  start: number;
  end: number;
  // Length of the whole decoded file, not of the selection.
  duration: number;
}

export const EMPTY_TRIM: TrimSelection = { start: 0, end: 0, duration: 0 };

export interface WavEncoding {
  sampleRate: number;
  channelCount: 1 | 2;
  // Exact size of the WAV file these settings give.
  estimatedBytes: number;
}

// What the page reads of a decoded buffer (a Web Audio AudioBuffer satisfies it).
export interface DecodedAudio {
  readonly sampleRate: number;
  readonly length: number;
  readonly duration: number;
  readonly numberOfChannels: number;
  getChannelData(channel: number): Float32Array;
}

export const WAV_HEADER_BYTES = 44;
export const BYTES_PER_SAMPLE = 2;
export const MP3_BITRATE_KBPS = 128;
export const MP3_CHUNK_FRAMES = 16_384;
export const DEFAULT_MAX_WAV_BYTES = 25 * 1024 * 1024;

export const TOO_LONG_MESSAGE =
  'Cet extrait reste trop long pour tenir sous la limite de taille. Réduisez davantage sa durée.';
export const EMPTY_SELECTION_MESSAGE = 'La sélection audio est vide.';
export const AUDIO_DECODE_MESSAGE = 'Impossible de lire ce fichier audio pour le convertir en MP3.';
export const VIDEO_DECODE_MESSAGE =
  'Impossible de lire la piste audio de cette vidéo. Essayez une vidéo MP4 avec du son AAC.';
export const ENCODER_START_MESSAGE =
  'Le convertisseur MP3 n’a pas pu démarrer. Fermez puis relancez l’application.';

// The most sound a file may hold to be decoded in the page, in seconds of each channel, stereo counting for
// mono too: half an hour of stereo (about 700 MB of decoded samples at 48 kHz), far beyond any sound of a board
// (the WAV of a selection holds at most 13 minutes 39 s). The decoder takes the whole file into memory at once.
export const MAX_DECODED_CHANNEL_SECONDS = 3600;
// The largest file given to the decoder: the page holds its bytes and the engine a copy while it decodes, on top
// of the decoded samples. Checked before the file is read.
export const MAX_DECODED_FILE_BYTES = 256 * 1024 * 1024;
// Reads a file's length before it is decoded (tests that decode made-up bytes with a stand-in engine replace it).
export const lengthReader = { probe: probeAudio };
// A file refused before decoding: the words of a file that cannot be prepared.
export const UNPREPARED_MESSAGE = 'Impossible de préparer l’aperçu de ce fichier.';

const CANDIDATE_RATES = [44_100, 32_000, 24_000, 22_050, 16_000];

type AudioContextConstructor = new () => AudioContext;

function audioContextClass(): AudioContextConstructor {
  const scope = globalThis as unknown as {
    AudioContext?: AudioContextConstructor;
    webkitAudioContext?: AudioContextConstructor;
  };
  const ctor = scope.AudioContext ?? scope.webkitAudioContext;
  if (!ctor) throw new Error('Web Audio API unavailable: cannot decode audio');
  return ctor;
}

const overBound = (seconds: number, channels: number) => seconds * Math.max(2, channels) > MAX_DECODED_CHANNEL_SECONDS;

function refuse(why: string): never {
  console.warn(`Audio file not decoded: ${why}`);
  throw new Error(UNPREPARED_MESSAGE);
}

// Decodes a whole file with a fresh audio context (so at that context's rate), closing it whatever happens. A file
// larger than `MAX_DECODED_FILE_BYTES` is refused before it is read; the most sound its container can decode to
// is read next, and a file of a format that cannot be told, or that can decode past the bound, is refused before
// anything is decoded. What the decoder gave is checked against the bound again.
export async function decodeAudioFile(file: Blob): Promise<AudioBuffer> {
  if (file.size > MAX_DECODED_FILE_BYTES) refuse(`${file.size} bytes, more than ${MAX_DECODED_FILE_BYTES}`);
  const bytes = await file.arrayBuffer();
  const probed = lengthReader.probe(new Uint8Array(bytes));
  if (!probed) refuse(`${bytes.byteLength} bytes, no audio format known here`);
  if (overBound(probed.seconds, probed.channels)) {
    refuse(`${bytes.byteLength} bytes, up to ${Math.round(probed.seconds)} s of ${probed.format} in ${probed.channels} channel(s)`);
  }
  const Ctor = audioContextClass();
  const context = new Ctor();
  let decoded: AudioBuffer;
  try {
    decoded = await context.decodeAudioData(bytes);
  } finally {
    void context.close().catch(() => {});
  }
  if (overBound(decoded.duration, decoded.numberOfChannels)) {
    refuse(`decoded to ${Math.round(decoded.duration)} s in ${decoded.numberOfChannels} channel(s), read as ${Math.round(probed.seconds)} s`);
  }
  return decoded;
}

export function estimateWavSize(duration: number, sampleRate: number, channelCount: number): number {
  return WAV_HEADER_BYTES + Math.ceil(duration * sampleRate) * channelCount * BYTES_PER_SAMPLE;
}

// The first candidate (highest rate first, every stereo candidate before any mono one) whose exact size is at
// most maxBytes. The selection is never shortened.
export function chooseWavEncoding(
  duration: number,
  sourceRate: number,
  sourceChannels: number,
  maxBytes: number,
): WavEncoding {
  const channels: 1 | 2 = sourceChannels > 1 ? 2 : 1;
  const highest = Math.min(48_000, sourceRate);
  const rates: number[] = [];
  for (const rate of [highest, ...CANDIDATE_RATES]) {
    if (rate <= highest && !rates.includes(rate)) rates.push(rate);
  }
  const candidates: Array<{ sampleRate: number; channelCount: 1 | 2 }> = rates.map((sampleRate) => ({
    sampleRate,
    channelCount: channels,
  }));
  if (channels === 2) for (const sampleRate of rates) candidates.push({ sampleRate, channelCount: 1 });
  for (const candidate of candidates) {
    const estimatedBytes = estimateWavSize(duration, candidate.sampleRate, candidate.channelCount);
    if (estimatedBytes <= maxBytes) return { ...candidate, estimatedBytes };
  }
  throw new Error(TOO_LONG_MESSAGE);
}

// One float sample as a signed 16-bit value: clamped to -1..1, scaled by 32768 below zero and 32767 above,
// truncated toward zero; anything that is not a number becomes 0.
export function floatToInt16(value: number): number {
  if (Number.isNaN(value)) return 0;
  const clamped = Math.max(-1, Math.min(1, value));
  return Math.trunc(clamped < 0 ? clamped * 32_768 : clamped * 32_767);
}

function writeAscii(view: DataView, offset: number, text: string): void {
  for (let i = 0; i < text.length; i += 1) view.setUint8(offset + i, text.charCodeAt(i));
}

// Writes frames [startFrame, endFrame) of the buffer as a PCM WAV with the given encoding, resampling by linear
// interpolation. Only the first two source channels are read; a mono source is read as left = right. The file
// is allocated once at its final size, which equals `estimateWavSize`.
export function encodeWav(
  buffer: DecodedAudio,
  startFrame: number,
  endFrame: number,
  encoding: Pick<WavEncoding, 'sampleRate' | 'channelCount'>,
): ArrayBuffer {
  const sourceRate = buffer.sampleRate;
  const { sampleRate, channelCount } = encoding;
  const duration = (endFrame - startFrame) / sourceRate;
  const outputFrames = Math.ceil(duration * sampleRate);
  const dataLength = outputFrames * channelCount * BYTES_PER_SAMPLE;
  const out = new ArrayBuffer(WAV_HEADER_BYTES + dataLength);
  const view = new DataView(out);

  writeAscii(view, 0, 'RIFF');
  view.setUint32(4, 36 + dataLength, true);
  writeAscii(view, 8, 'WAVE');
  writeAscii(view, 12, 'fmt ');
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true);
  view.setUint16(22, channelCount, true);
  view.setUint32(24, sampleRate, true);
  view.setUint32(28, sampleRate * channelCount * BYTES_PER_SAMPLE, true);
  view.setUint16(32, channelCount * BYTES_PER_SAMPLE, true);
  view.setUint16(34, 16, true);
  writeAscii(view, 36, 'data');
  view.setUint32(40, dataLength, true);

  const left = buffer.getChannelData(0);
  const right = buffer.numberOfChannels > 1 ? buffer.getChannelData(1) : left;
  const step = sourceRate / sampleRate;
  const last = endFrame - 1;
  let offset = WAV_HEADER_BYTES;
  for (let k = 0; k < outputFrames; k += 1) {
    const position = Math.min(last, startFrame + k * step);
    const li = Math.min(last, Math.floor(position));
    const ri = Math.min(last, li + 1);
    const ratio = position - li;
    const l = (left[li] ?? 0) * (1 - ratio) + (left[ri] ?? 0) * ratio;
    const r = (right[li] ?? 0) * (1 - ratio) + (right[ri] ?? 0) * ratio;
    if (channelCount === 1) {
      view.setInt16(offset, floatToInt16((l + r) / 2), true);
      offset += 2;
    } else {
      view.setInt16(offset, floatToInt16(l), true);
      view.setInt16(offset + 2, floatToInt16(r), true);
      offset += 4;
    }
  }
  return out;
}

// The file's name without its last extension (the last dot and what follows, when something follows it).
export function baseName(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot >= 0 && dot < name.length - 1 ? name.slice(0, dot) : name;
}

function selectionFrames(buffer: DecodedAudio, start: number, end: number): [number, number] {
  const rate = buffer.sampleRate;
  const startFrame = Math.max(0, Math.floor(start * rate));
  const endFrame = Math.min(buffer.length, Math.ceil(end * rate));
  if (endFrame <= startFrame) throw new Error(EMPTY_SELECTION_MESSAGE);
  return [startFrame, endFrame];
}

export async function trimAudioToWav(
  file: File,
  selection: TrimSelection,
  maxBytes: number = DEFAULT_MAX_WAV_BYTES,
): Promise<File> {
  const buffer = await decodeAudioFile(file);
  const [startFrame, endFrame] = selectionFrames(buffer, selection.start, selection.end);
  const duration = (endFrame - startFrame) / buffer.sampleRate;
  const encoding = chooseWavEncoding(duration, buffer.sampleRate, buffer.numberOfChannels, maxBytes);
  const wav = encodeWav(buffer, startFrame, endFrame, encoding);
  return new File([wav], `${baseName(file.name)}-extrait.wav`, { type: 'audio/wav' });
}

export function isVideoSource(file: Pick<File, 'name' | 'type'>): boolean {
  return file.type.toLowerCase().startsWith('video/') || file.name.toLowerCase().endsWith('.mp4');
}

// An ID3 tag or an MPEG audio frame sync (0xFF then three set bits) at the start.
export async function isMp3Data(blob: Blob): Promise<boolean> {
  const head = new Uint8Array(await blob.slice(0, 3).arrayBuffer());
  if (head.length >= 3 && head[0] === 0x49 && head[1] === 0x44 && head[2] === 0x33) return true;
  return head.length >= 2 && head[0] === 0xff && (head[1] & 0xe0) === 0xe0;
}

async function startEncoder(): Promise<Mp3Encoder> {
  try {
    const { createEncoder } = await import('./trimEncoder');
    return await createEncoder();
  } catch {
    throw new Error(ENCODER_START_MESSAGE);
  }
}

// Feeds views onto the decoded samples (no copy of the sound) in blocks; each output is copied at once because
// the encoder reuses its output buffer.
export function encodeMp3Frames(
  encoder: Mp3Encoder,
  buffer: DecodedAudio,
  startFrame: number,
  endFrame: number,
): Uint8Array[] {
  const channelCount: 1 | 2 = buffer.numberOfChannels > 1 ? 2 : 1;
  const channels = Array.from({ length: channelCount }, (_, c) => buffer.getChannelData(c));
  encoder.configure({ channels: channelCount, sampleRate: buffer.sampleRate, bitrate: MP3_BITRATE_KBPS });
  const parts: Uint8Array[] = [];
  for (let from = startFrame; from < endFrame; from += MP3_CHUNK_FRAMES) {
    const to = Math.min(endFrame, from + MP3_CHUNK_FRAMES);
    const out = encoder.encode(channels.map((data) => data.subarray(from, to)));
    if (out.length > 0) parts.push(out.slice());
  }
  const tail = encoder.finalize();
  if (tail.length > 0) parts.push(tail.slice());
  return parts;
}

// The conversion's decoding failure, told apart so that videos can word it their own way.
class Mp3SourceDecodeError extends Error {}

export async function convertAudioToMp3(file: File, selection?: TrimSelection): Promise<File> {
  let buffer: AudioBuffer;
  try {
    buffer = await decodeAudioFile(file);
  } catch {
    throw new Mp3SourceDecodeError(AUDIO_DECODE_MESSAGE);
  }
  const start = selection ? selection.start : 0;
  const end = selection && selection.end !== 0 ? selection.end : buffer.duration;
  const [startFrame, endFrame] = selectionFrames(buffer, start, end);
  const encoder = await startEncoder();
  const parts = encodeMp3Frames(encoder, buffer, startFrame, endFrame);
  return new File(parts as BlobPart[], `${baseName(file.name)}.mp3`, { type: 'audio/mpeg' });
}

export async function convertVideoToMp3(file: File, selection?: TrimSelection): Promise<File> {
  try {
    return await convertAudioToMp3(file, selection);
  } catch (error) {
    if (error instanceof Mp3SourceDecodeError) throw new Error(VIDEO_DECODE_MESSAGE);
    throw error;
  }
}

// Minutes, a colon and seconds with one decimal: 125.5 → "2:05.5".
export function formatAudioTime(seconds: number): string {
  if (!Number.isFinite(seconds)) return '0:00.0';
  const tenths = Math.round(seconds * 10);
  const minutes = Math.floor(tenths / 600);
  const rest = (tenths - minutes * 600) / 10;
  return `${minutes}:${rest.toFixed(1).padStart(4, '0')}`;
}
