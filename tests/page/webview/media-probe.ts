// Runs the page's media code inside the web view that ships it and posts one result per check to the probe
// (window.webkit.messageHandlers.probe). With "?bench" it measures the MP3 conversion instead.
import {
  type DecodedAudio,
  convertVideoToMp3,
  decodeAudioFile,
  encodeMp3Frames,
  trimAudioToWav,
} from '../../../web/src/services/audio/trim';
import { probeAudio } from '../../../web/src/services/audio/probe';
import { createCoverThumbnail, prepareCoverImage } from '../../../web/src/services/images/cover';
import { lyingFiles } from '../../fixtures/audio/lying.mjs';

declare global {
  interface Window {
    webkit: { messageHandlers: { probe: { postMessage(text: string): void } } };
  }
}

const post = (message: Record<string, unknown>) => window.webkit.messageHandlers.probe.postMessage(JSON.stringify(message));

const ascii = (bytes: Uint8Array, from: number, to: number) => String.fromCharCode(...bytes.subarray(from, to));
const isWebp = (bytes: Uint8Array) => ascii(bytes, 0, 4) === 'RIFF' && ascii(bytes, 8, 12) === 'WEBP';
const bytesOf = async (blob: Blob) => new Uint8Array(await blob.arrayBuffer());

async function check(name: string, run: () => Promise<Record<string, unknown>>): Promise<void> {
  try {
    post({ check: name, ok: true, ...(await run()) });
  } catch (error) {
    post({ check: name, ok: false, error: error instanceof Error ? error.message : String(error) });
  }
}

function picture(width: number, height: number): Promise<File> {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext('2d')!;
  const gradient = context.createLinearGradient(0, 0, width, height);
  gradient.addColorStop(0, '#ff718d');
  gradient.addColorStop(1, '#9670f5');
  context.fillStyle = gradient;
  context.fillRect(0, 0, width, height);
  return new Promise((resolve) =>
    canvas.toBlob((blob) => resolve(new File([blob!], 'Photo de test.png', { type: 'image/png' })), 'image/png'),
  );
}

async function media(name: string, type: string): Promise<File> {
  const answer = await fetch(`media/${name}`);
  return new File([await answer.blob()], name, { type });
}

async function checks(): Promise<void> {
  await check('canvas encoder answers a WebP request with', async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 4;
    canvas.height = 4;
    canvas.getContext('2d')!.fillRect(0, 0, 4, 4);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/webp', 0.9));
    return { type: blob?.type ?? null };
  });

  await check('prepared cover is real WebP', async () => {
    const cover = await prepareCoverImage(await picture(1920, 1080), { zoom: 1.5, offsetX: 0.1, offsetY: 0 });
    const bytes = await bytesOf(cover);
    if (!isWebp(bytes)) throw new Error(`not WebP: ${ascii(bytes, 0, 12)}`);
    return { name: cover.name, type: cover.type, size: cover.size, width: bytes[26] | (bytes[27] << 8) };
  });

  await check('thumbnail is a WebP data URL', async () => {
    const url = await createCoverThumbnail(await picture(300, 200));
    const prefix = 'data:image/webp;base64,';
    if (!url.startsWith(prefix)) throw new Error(url.slice(0, 40));
    const bytes = Uint8Array.from(atob(url.slice(prefix.length)), (c) => c.charCodeAt(0));
    if (!isWebp(bytes)) throw new Error('not WebP');
    return { length: url.length };
  });

  await check('WAV decodes', async () => {
    const buffer = await decodeAudioFile(await media('tone.wav', 'audio/wav'));
    return { duration: buffer.duration, rate: buffer.sampleRate, channels: buffer.numberOfChannels };
  });

  await check('MP4 video with AAC sound decodes', async () => {
    const buffer = await decodeAudioFile(await media('clip.mp4', 'video/mp4'));
    return { duration: buffer.duration, rate: buffer.sampleRate, channels: buffer.numberOfChannels };
  });

  await check('video converts to MP3', async () => {
    const mp3 = await convertVideoToMp3(await media('clip.mp4', 'video/mp4'));
    const bytes = await bytesOf(mp3);
    if (bytes[0] !== 0xff || (bytes[1] & 0xe0) !== 0xe0) throw new Error(`not MPEG audio: ${bytes[0]} ${bytes[1]}`);
    return { name: mp3.name, type: mp3.type, size: mp3.size };
  });

  // Containers that lie about their length, small enough to decode here: what the engine's own decoder makes of
  // each is never more than the length read before decoding (which the bound is checked against).
  for (const [name, bytes] of Object.entries(lyingFiles(60))) {
    await check(`${name}: the engine decodes no more than the length read first`, async () => {
      const probed = probeAudio(bytes);
      const context = new AudioContext();
      let decoded: number;
      try {
        decoded = (await context.decodeAudioData(bytes.slice().buffer)).duration;
      } finally {
        void context.close();
      }
      const read = probed?.seconds ?? 0;
      if (decoded > read + 1) throw new Error(`${decoded.toFixed(1)} s decoded, ${read.toFixed(1)} s read first`);
      return { decoded, read };
    });
  }

  await check('selection trims to WAV', async () => {
    const wav = await trimAudioToWav(await media('tone.wav', 'audio/wav'), { start: 0.5, end: 1.5, duration: 2 });
    const bytes = await bytesOf(wav);
    if (ascii(bytes, 0, 4) !== 'RIFF' || ascii(bytes, 8, 12) !== 'WAVE') throw new Error('not WAV');
    const view = new DataView(bytes.buffer);
    return { name: wav.name, size: wav.size, rate: view.getUint32(24, true), channels: view.getUint16(22, true) };
  });
}

// Same material and method as the node benchmark: 3 minutes of 44.1 kHz stereo, best of three.
async function bench(): Promise<void> {
  const rate = 44_100;
  const seconds = 180;
  const frames = rate * seconds;
  const channels = [0, 1].map((c) => {
    const data = new Float32Array(frames);
    let seed = 12345 + c;
    for (let i = 0; i < frames; i += 1) {
      const t = i / rate;
      seed = (seed * 1_103_515_245 + 12_345) >>> 0;
      const env = 0.6 + 0.4 * Math.sin(2 * Math.PI * 0.5 * t);
      data[i] =
        env * (0.3 * Math.sin(2 * Math.PI * (220 + 110 * c) * t) + 0.15 * Math.sin(2 * Math.PI * 1_375 * t)) +
        (seed / 2 ** 32 - 0.5) * 0.02;
    }
    return data;
  });
  const buffer: DecodedAudio = {
    sampleRate: rate,
    length: frames,
    duration: seconds,
    numberOfChannels: 2,
    getChannelData: (c) => channels[c],
  };
  const { createEncoder } = await import('../../../web/src/services/audio/trimEncoder');
  const times: number[] = [];
  for (let run = 0; run < 3; run += 1) {
    const encoder = await createEncoder();
    const started = performance.now();
    encodeMp3Frames(encoder, buffer, 0, frames);
    times.push((performance.now() - started) / 1000);
  }
  post({ bench: 'mp3', seconds: Math.min(...times), audioSeconds: seconds, userAgent: navigator.userAgent });
}

(location.search.includes('bench') ? bench() : checks())
  .catch((error) => post({ check: 'probe', ok: false, error: String(error) }))
  .finally(() => post({ done: true }));
