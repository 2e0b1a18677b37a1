// @vitest-environment node
import { afterEach, describe, expect, it } from 'vitest';
import { vi } from 'vitest';
import {
  AUDIO_DECODE_MESSAGE,
  EMPTY_SELECTION_MESSAGE,
  MP3_CHUNK_FRAMES,
  TOO_LONG_MESSAGE,
  VIDEO_DECODE_MESSAGE,
  baseName,
  chooseWavEncoding,
  convertAudioToMp3,
  convertVideoToMp3,
  decodeAudioFile,
  encodeMp3Frames,
  encodeWav,
  estimateWavSize,
  floatToInt16,
  formatAudioTime,
  isMp3Data,
  isVideoSource,
  trimAudioToWav,
  UNPREPARED_MESSAGE,
  MAX_DECODED_FILE_BYTES,
  lengthReader,
} from './trim';
import type { Mp3Encoder } from './trimEncoder';
import { FakeAudioBuffer, installFakeAudioContext, sineBuffer } from './trim.testkit';

const LIMIT = 25 * 1024 * 1024;

afterEach(() => {
  vi.unstubAllGlobals();
});

// The candidates chooseWavEncoding walks through as the limit drops below each pick (sizes fall along the list
// for a mono source, so this yields its whole list).
function candidateChain(sourceRate: number, channels: number): string[] {
  const chain: string[] = [];
  let max = Number.MAX_SAFE_INTEGER;
  for (;;) {
    let pick;
    try {
      pick = chooseWavEncoding(1, sourceRate, channels, max);
    } catch {
      return chain;
    }
    chain.push(`${pick.sampleRate}/${pick.channelCount}`);
    max = pick.estimatedBytes - 1;
  }
}

describe('WAV encoding choice', () => {
  it.each([
    [60, 48_000, 2, 48_000, 2, 11_520_044],
    [137, 48_000, 2, 44_100, 2, 24_166_844],
    [300, 48_000, 2, 16_000, 2, 19_200_044],
    [500, 48_000, 2, 24_000, 1, 24_000_044],
    [819, 48_000, 2, 16_000, 1, 26_208_044],
  ])('%ss of %i Hz x%i → %i Hz x%i, %i bytes', (seconds, rate, channels, outRate, outChannels, bytes) => {
    expect(chooseWavEncoding(seconds, rate, channels, LIMIT)).toEqual({
      sampleRate: outRate,
      channelCount: outChannels,
      estimatedBytes: bytes,
    });
  });

  it('refuses a selection that fits no candidate and never shortens it', () => {
    expect(estimateWavSize(137, 48_000, 2)).toBe(26_304_044);
    expect(() => chooseWavEncoding(820, 48_000, 2, LIMIT)).toThrow(TOO_LONG_MESSAGE);
  });

  it('accepts a size equal to the limit', () => {
    expect(chooseWavEncoding(60, 48_000, 2, 11_520_044).sampleRate).toBe(48_000);
    expect(chooseWavEncoding(60, 48_000, 2, 11_520_043).sampleRate).toBe(44_100);
  });

  it('offers rates up to the source rate, stereo before mono', () => {
    expect(candidateChain(44_100, 1)).toEqual(['44100/1', '32000/1', '24000/1', '22050/1', '16000/1']);
    expect(candidateChain(30_000, 1)).toEqual(['30000/1', '24000/1', '22050/1', '16000/1']);
    expect(candidateChain(96_000, 1)).toEqual(['48000/1', '44100/1', '32000/1', '24000/1', '22050/1', '16000/1']);
    // A six-channel source is a stereo one; below its last stereo size it falls to mono at its highest rate.
    expect(candidateChain(22_050, 6).slice(0, 2)).toEqual(['22050/2', '16000/2']);
    expect(chooseWavEncoding(1, 22_050, 6, estimateWavSize(1, 16_000, 2) - 1).sampleRate).toBe(22_050);
    expect(candidateChain(8_000, 1)).toEqual(['8000/1']);
  });
});

describe('WAV writing', () => {
  it.each([
    [1, 32_767],
    [-1, -32_768],
    [0.5, 16_383],
    [-0.5, -16_384],
    [1.7, 32_767],
    [-3, -32_768],
    [0, 0],
    [Number.NaN, 0],
  ])('sample %d → %i', (value, expected) => {
    expect(floatToInt16(value)).toBe(expected);
  });

  it('writes the exact 44-byte header', () => {
    const buffer = new FakeAudioBuffer(8_000, [new Float32Array([0.5, -0.5])]);
    const bytes = new Uint8Array(encodeWav(buffer, 0, 2, { sampleRate: 8_000, channelCount: 1 }));
    const ascii = (s: string) => [...s].map((c) => c.charCodeAt(0));
    const u32 = (n: number) => [n & 0xff, (n >> 8) & 0xff, (n >> 16) & 0xff, (n >>> 24) & 0xff];
    const u16 = (n: number) => [n & 0xff, (n >> 8) & 0xff];
    expect([...bytes]).toEqual([
      ...ascii('RIFF'), ...u32(40), ...ascii('WAVE'), ...ascii('fmt '), ...u32(16), ...u16(1), ...u16(1),
      ...u32(8_000), ...u32(16_000), ...u16(2), ...u16(16), ...ascii('data'), ...u32(4),
      ...u16(16_383), ...u16(-16_384 & 0xffff),
    ]);
  });

  it('resamples by linear interpolation and mixes to mono by averaging', () => {
    const mono = new FakeAudioBuffer(4, [new Float32Array([0, 0.5, 1, -1])]);
    const view = new DataView(encodeWav(mono, 0, 4, { sampleRate: 3, channelCount: 1 }));
    expect(view.byteLength).toBe(44 + 3 * 2);
    expect([0, 1, 2].map((k) => view.getInt16(44 + 2 * k, true))).toEqual([0, 21_844, -10_922]);

    const stereo = new FakeAudioBuffer(2, [new Float32Array([0.5, 0.5]), new Float32Array([-0.5, 0.25])]);
    const down = new DataView(encodeWav(stereo, 0, 2, { sampleRate: 2, channelCount: 1 }));
    expect([down.getInt16(44, true), down.getInt16(46, true)]).toEqual([0, 12_287]);
  });
});

describe('trimAudioToWav', () => {
  it('cuts a stereo WAV of the first two channels, sized as estimated', async () => {
    const source = sineBuffer(2, 8_000, 6);
    const ctx = installFakeAudioContext(source);
    const file = new File([new Uint8Array(10)], 'clip.final.mp4', { type: 'video/mp4' });
    const wav = await trimAudioToWav(file, { start: 0.5, end: 1.5, duration: 2 });
    expect(wav.name).toBe('clip.final-extrait.wav');
    expect(wav.type).toBe('audio/wav');
    expect(wav.size).toBe(estimateWavSize(1, 8_000, 2));
    const view = new DataView(await wav.arrayBuffer());
    expect(view.getUint16(22, true)).toBe(2);
    expect(view.getInt16(44, true)).toBe(floatToInt16(source.getChannelData(0)[4_000]));
    expect(view.getInt16(46, true)).toBe(floatToInt16(source.getChannelData(1)[4_000]));
    expect(ctx).toMatchObject({ created: 1, closed: 1 });
  });

  it('cuts a selection that runs past the end at the last frame', async () => {
    installFakeAudioContext(sineBuffer(1, 8_000, 1));
    const wav = await trimAudioToWav(new File([], 'x.ogg'), { start: 0.5, end: 5, duration: 1 });
    expect(wav.size).toBe(44 + 4_000 * 2);
  });

  it('refuses an empty selection and passes a decoding failure on unchanged', async () => {
    const ctx = installFakeAudioContext(sineBuffer(1, 8_000, 1));
    await expect(trimAudioToWav(new File([], 'x.ogg'), { start: 0, end: 0, duration: 1 })).rejects.toThrow(
      EMPTY_SELECTION_MESSAGE,
    );
    const failure = new Error('EncodingError: Decoding failed');
    ctx.next = failure;
    await expect(trimAudioToWav(new File([], 'x.ogg'), { start: 0, end: 1, duration: 1 })).rejects.toBe(failure);
    expect(ctx.closed).toBe(ctx.created);
  });

  it('refuses a selection too long for the limit', async () => {
    installFakeAudioContext(sineBuffer(2, 16_000, 1));
    await expect(trimAudioToWav(new File([], 'x.wav'), { start: 0, end: 2, duration: 2 }, 1_000)).rejects.toThrow(
      TOO_LONG_MESSAGE,
    );
  });
});

describe('MP3 conversion', () => {
  it('encodes a decoded buffer with the real encoder into MPEG audio frames', async () => {
    installFakeAudioContext(sineBuffer(2, 44_100, 2));
    const mp3 = await convertAudioToMp3(new File([new Uint8Array(4)], 'clip.final.mp4'), {
      start: 0.25,
      end: 0,
      duration: 2,
    });
    expect(mp3.name).toBe('clip.final.mp3');
    expect(mp3.type).toBe('audio/mpeg');
    const bytes = new Uint8Array(await mp3.arrayBuffer());
    expect(bytes[0]).toBe(0xff);
    expect(bytes[1] & 0xf0).toBe(0xf0);
    expect(await isMp3Data(mp3)).toBe(true);
    // 1.75 s at a constant 128 kbit/s is about 28 kB; a missing block or a lost copy would be far off.
    expect(bytes.length).toBeGreaterThan(24_000);
    expect(bytes.length).toBeLessThan(34_000);
  });

  it('feeds views in blocks and copies each output before the next call', () => {
    const buffer = sineBuffer(1, 40_000, 2);
    const reused = new Uint8Array(4);
    const seen: number[][] = [];
    let call = 0;
    const encoder: Mp3Encoder = {
      configure: vi.fn(),
      encode(samples) {
        seen.push(samples.map((s) => s.length));
        expect(samples[0].buffer).toBe(buffer.getChannelData(0).buffer);
        call += 1;
        reused.fill(call);
        return reused;
      },
      finalize() {
        reused.fill(99);
        return reused.subarray(0, 2);
      },
    };
    const parts = encodeMp3Frames(encoder, buffer, 1_000, 40_000);
    expect(encoder.configure).toHaveBeenCalledWith({ channels: 2, sampleRate: 40_000, bitrate: 128 });
    expect(seen).toEqual([
      [MP3_CHUNK_FRAMES, MP3_CHUNK_FRAMES],
      [MP3_CHUNK_FRAMES, MP3_CHUNK_FRAMES],
      [39_000 - 2 * MP3_CHUNK_FRAMES, 39_000 - 2 * MP3_CHUNK_FRAMES],
    ]);
    expect(parts.map((p) => [...p])).toEqual([[1, 1, 1, 1], [2, 2, 2, 2], [3, 3, 3, 3], [99, 99]]);
  });

  it('words decoding failures for audio and for videos, other failures unchanged', async () => {
    const ctx = installFakeAudioContext(new Error('EncodingError'));
    const clip = new File([], 'clip.mp4', { type: 'video/mp4' });
    await expect(convertAudioToMp3(clip)).rejects.toThrow(AUDIO_DECODE_MESSAGE);
    await expect(convertVideoToMp3(clip)).rejects.toThrow(VIDEO_DECODE_MESSAGE);
    ctx.next = sineBuffer(1, 8_000, 1);
    await expect(convertVideoToMp3(clip, { start: 0.5, end: 0.5, duration: 1 })).rejects.toThrow(
      EMPTY_SELECTION_MESSAGE,
    );
  });
});

// The web view decodes a whole file at once: a file holding more sound than the bound is refused from its
// length, read before decoding, with the words of a file that cannot be prepared; nothing is decoded.
describe('the length bound', () => {
  const long = (channels: number) => new FakeAudioBuffer(8_000, Array(channels).fill(new Float32Array(0)));
  it.each<[string, number, number, boolean]>([
    ['half an hour of stereo', 1800, 2, true],
    ['a second more', 1801, 2, false],
    ['half an hour of mono (counted as stereo)', 1800, 1, true],
    ['ten minutes in six channels', 600, 6, true],
    ['ten minutes and a second in six channels', 601, 6, false],
  ])('%s', async (_label, seconds, channels, decoded) => {
    const buffer = long(channels);
    Object.defineProperty(buffer, 'duration', { value: seconds });
    const ctx = installFakeAudioContext(buffer);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const decoding = decodeAudioFile(new File([], 'silence.ogg'));
    if (decoded) await expect(decoding).resolves.toBe(buffer);
    else {
      await expect(decoding).rejects.toThrow(UNPREPARED_MESSAGE);
      await expect(convertAudioToMp3(new File([], 'silence.ogg'))).rejects.toThrow(AUDIO_DECODE_MESSAGE);
      expect(ctx.created).toBe(0);
      expect(warn).toHaveBeenCalledWith(expect.stringContaining(`${seconds} s`));
    }
    warn.mockRestore();
  });

  // The length read first can be wrong (a container that lies in a way not foreseen): what the decoder gave is
  // held to the same bound.
  it('refuses what the decoder gave past the bound, whatever was read first', async () => {
    const buffer = long(2);
    Object.defineProperty(buffer, 'duration', { value: 1801 });
    const ctx = installFakeAudioContext(buffer);
    lengthReader.probe = () => ({ format: 'mpeg', seconds: 151, channels: 2 });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(decodeAudioFile(new File([], 'trames.mp3'))).rejects.toThrow(UNPREPARED_MESSAGE);
    await expect(convertAudioToMp3(new File([], 'trames.mp3'))).rejects.toThrow(AUDIO_DECODE_MESSAGE);
    expect(ctx.closed).toBe(ctx.created);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining('decoded to 1801 s'));
    warn.mockRestore();
  });

  it('refuses a file larger than the byte bound before reading it', async () => {
    const ctx = installFakeAudioContext(long(2));
    const file = new File(['x'], 'film.mp4');
    Object.defineProperty(file, 'size', { value: MAX_DECODED_FILE_BYTES + 1 });
    const read = vi.spyOn(file, 'arrayBuffer');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(decodeAudioFile(file)).rejects.toThrow(UNPREPARED_MESSAGE);
    expect(read).not.toHaveBeenCalled();
    expect(ctx.created).toBe(0);
    warn.mockRestore();
  });

  it('refuses a file whose format it cannot tell', async () => {
    lengthReader.probe = () => null;
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await expect(decodeAudioFile(new File(['<html>'], 'a.mp3'))).rejects.toThrow(UNPREPARED_MESSAGE);
    warn.mockRestore();
  });
});

describe('names and sniffing', () => {
  it.each([
    ['clip.final.mp4', 'clip.final'],
    ['noext', 'noext'],
    ['.mp3', ''],
    ['trailing.', 'trailing.'],
  ])('base name of %s is "%s"', (name, base) => {
    expect(baseName(name)).toBe(base);
  });

  it.each([
    [[], false],
    [[0xff], false],
    [[0xff, 0xe0], true],
    [[0xff, 0xf1, 0x50], true],
    [[0xff, 0xd0], false],
    [[0x49, 0x44, 0x33], true],
    [[0x49, 0x44], false],
    [[0x52, 0x49, 0x46, 0x46], false],
  ])('isMp3Data(%j) is %s', async (bytes, expected) => {
    expect(await isMp3Data(new Blob([new Uint8Array(bytes)]))).toBe(expected);
  });

  it.each([
    ['CLIP.MP4', 'application/octet-stream', true],
    ['clip.mp4', '', true],
    ['clip.mov', 'video/quicktime', true],
    ['sound', 'VIDEO/webm', true],
    ['song.m4a', 'audio/mp4', false],
    ['mp4', '', false],
  ])('isVideoSource(%s, %s) is %s', (name, type, expected) => {
    expect(isVideoSource({ name, type })).toBe(expected);
  });

  it.each([
    [5.24, '0:05.2'],
    [125.5, '2:05.5'],
    [59.96, '1:00.0'],
    [0, '0:00.0'],
    [600, '10:00.0'],
    [Number.NaN, '0:00.0'],
    [Number.POSITIVE_INFINITY, '0:00.0'],
  ])('formatAudioTime(%d) is %s', (seconds, text) => {
    expect(formatAudioTime(seconds)).toBe(text);
  });
});
