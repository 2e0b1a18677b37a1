// @vitest-environment node
// The length of a sound read from its container, on real files made by ffmpeg at test time (nothing large is
// kept in the repository), against the length ffmpeg made them.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { lyingFiles } from '../../../../tests/fixtures/audio/lying.mjs';
import { probeAudio } from './probe';
import { decodeAudioFile, MAX_DECODED_CHANNEL_SECONDS, UNPREPARED_MESSAGE } from './trim';

let dir: string;
beforeAll(() => {
  dir = mkdtempSync(join(tmpdir(), 'qb-probe-'));
});
afterAll(() => rmSync(dir, { recursive: true, force: true }));

// A file of `seconds` of a tone (or silence) in `channels`, encoded by ffmpeg with `args`.
function make(name: string, seconds: number, channels: number, args: string[], { silent = false, video = false, rate = 44100 } = {}): Uint8Array {
  const out = join(dir, name);
  const source = silent ? `anullsrc=r=${rate}:cl=${channels === 1 ? 'mono' : 'stereo'}` : `sine=f=440:r=${rate}`;
  const inputs = ['-f', 'lavfi', '-t', String(seconds), '-i', source];
  if (video) inputs.push('-f', 'lavfi', '-t', String(seconds), '-i', 'color=c=black:s=64x36:r=5');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...inputs, '-ac', String(channels), ...args, out]);
  return new Uint8Array(readFileSync(out));
}

describe('probeAudio', () => {
  it.each<[string, number, number, string[], { silent?: boolean; video?: boolean }?]>([
    ['a.wav', 2.5, 2, ['-c:a', 'pcm_s16le']],
    ['b.wav', 1.5, 1, ['-c:a', 'pcm_u8', '-ar', '8000']],
    ['c.wav', 1.2, 2, ['-c:a', 'pcm_f32le', '-ar', '48000']],
    ['d.mp3', 3, 2, ['-c:a', 'libmp3lame', '-b:a', '128k']],
    ['e.mp3', 4, 1, ['-c:a', 'libmp3lame', '-ar', '8000', '-b:a', '8k']],
    ['f.mp2', 2, 2, ['-c:a', 'mp2']],
    ['g.aac', 3, 2, ['-c:a', 'aac', '-f', 'adts']],
    ['h.flac', 2.2, 2, ['-c:a', 'flac']],
    ['i.ogg', 3, 2, ['-c:a', 'libvorbis']],
    ['j.opus', 2.6, 2, ['-c:a', 'libopus', '-f', 'ogg']],
    ['k.oga', 1.8, 1, ['-c:a', 'flac', '-f', 'ogg']],
    ['l.m4a', 3.1, 2, ['-c:a', 'aac']],
    ['m.mp4', 2, 2, ['-c:a', 'aac', '-c:v', 'mpeg4', '-shortest'], { video: true }],
    ['n.mp4', 2.4, 2, ['-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov']],
    ['o.mp4', 1.5, 1, ['-c:a', 'libmp3lame']],
  ])('%s: %s s in %s channel(s)', (name, seconds, channels, args, options) => {
    const probed = probeAudio(make(name, seconds, channels, args, options));
    expect(probed).not.toBeNull();
    // Encoders pad the last frame and add their priming samples; an upper bound by whole packets may exceed a bit.
    expect(probed!.seconds).toBeGreaterThanOrEqual(seconds - 0.05);
    expect(probed!.seconds).toBeLessThanOrEqual(seconds * 1.1 + 0.15);
    // The sample entry of MPEG audio in MP4 says stereo whatever it holds: channels never count below the truth.
    expect(probed!.channels).toBeGreaterThanOrEqual(channels);
    if (!name.endsWith('.mp4')) expect(probed!.channels).toBe(channels);
  }, 60_000);

  // Half an hour of silence compresses to a few hundred kilobytes; decoded at the web view's rate, it would take
  // gigabytes. Mono at 8 kHz keeps the encoding quick; mono counts as stereo against the bound.
  it.each<[string, string[]]>([
    ['silence.ogg', ['-c:a', 'libvorbis', '-q:a', '0']],
    ['silence.opus', ['-c:a', 'libopus', '-b:a', '6k', '-frame_duration', '60', '-f', 'ogg']],
    ['silence.mp3', ['-c:a', 'libmp3lame', '-b:a', '8k']],
  ])('%s of 31 minutes is told 31 minutes, and above the bound, from its first bytes to its last', (name, args) => {
    const bytes = make(name, 1860, 1, args, { silent: true, rate: 8000 });
    expect(bytes.length).toBeLessThan(2 * 1024 * 1024);
    const probed = probeAudio(bytes)!;
    expect(probed.seconds).toBeGreaterThan(1850);
    expect(probed.seconds).toBeLessThan(1860 * 1.1);
    expect(probed.seconds * Math.max(2, probed.channels)).toBeGreaterThan(MAX_DECODED_CHANNEL_SECONDS);
  }, 240_000);

  it('reads ISO media that open with another box than the file type (older QuickTime files)', () => {
    const m4a = make('p.m4a', 2, 2, ['-c:a', 'aac']);
    const wide = Uint8Array.from([0, 0, 0, 8, ...new TextEncoder().encode('wide'), ...m4a]);
    expect(probeAudio(wide)!.seconds).toBeCloseTo(probeAudio(m4a)!.seconds, 5);
  }, 60_000);

  it('answers null, never throws, for what it cannot read', () => {
    const wav = make('t.wav', 0.5, 1, ['-c:a', 'pcm_s16le']);
    const ogg = make('t.ogg', 0.5, 1, ['-c:a', 'libvorbis']);
    const cases: Uint8Array[] = [
      new Uint8Array(0),
      new TextEncoder().encode('<html>not audio</html>'),
      new TextEncoder().encode('RIFF\u0000\u0000\u0000\u0000WAVE'),
      wav.subarray(0, 30),
      new TextEncoder().encode('OggS'),
      new TextEncoder().encode('\u0000\u0000\u0000\u0008ftypM4A '),
      Uint8Array.from({ length: 4096 }, (_, i) => (i * 7919) & 0xff),
    ];
    for (const bytes of cases) expect(probeAudio(bytes)).toBeNull();
    // Cut files still answer what they hold, never more than the whole.
    for (const cut of [wav.subarray(0, wav.length / 2), ogg.subarray(0, ogg.length / 2)]) {
      const probed = probeAudio(cut);
      expect(probed === null || probed.seconds <= 0.6).toBe(true);
    }
  });

  // A header that lies about the length does not lower it: every packet, frame or sample is counted.
  it('counts what a decoder would decode, whatever the header says', () => {
    const wav = make('lie.wav', 2, 1, ['-c:a', 'pcm_s16le']);
    // The data chunk announces 4 GiB: only the bytes present count.
    const lying = wav.slice();
    const data = Buffer.from(lying).indexOf('data');
    new DataView(lying.buffer).setUint32(data + 4, 0xffffffff, true);
    expect(probeAudio(lying)!.seconds).toBeCloseTo(2, 1);
    // An Ogg Vorbis stream whose granule positions all say 0.
    const ogg = make('lie.ogg', 3, 1, ['-c:a', 'libvorbis']);
    const zeroed = ogg.slice();
    for (let i = Buffer.from(zeroed).indexOf('OggS'); i >= 0; i = Buffer.from(zeroed).indexOf('OggS', i + 4)) zeroed.fill(0, i + 6, i + 14);
    expect(probeAudio(zeroed)!.seconds).toBeGreaterThan(2.9);
  });

  // Containers whose header or first frames tell a far shorter story than the sound they hold (one second per
  // kilobyte): a WAV whose data says 0 bytes, one whose sample size says 65,535 bits, an MPEG stream whose small
  // frames hide inside large ones. Read before decoding, each is at least what it holds.
  it.each(Object.keys(lyingFiles(1)))('%s is read as at least the sound it holds', (name) => {
    for (const seconds of [2, 60, 6000]) {
      const probed = probeAudio(lyingFiles(seconds)[name as keyof ReturnType<typeof lyingFiles>])!;
      expect(probed).not.toBeNull();
      expect(probed.seconds).toBeGreaterThanOrEqual(seconds - 0.1);
      expect(probed.seconds).toBeLessThan(seconds * 1.1 + 0.2);
    }
  });

  it('refuses the lying files of 100 minutes before anything is decoded', async () => {
    let contexts = 0;
    vi.stubGlobal('AudioContext', class { constructor() { contexts += 1; } });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    try {
      for (const [name, bytes] of Object.entries(lyingFiles(6000))) {
        expect(bytes.length).toBeLessThan(6.5 * 1024 * 1024);
        await expect(decodeAudioFile(new File([bytes], name)), name).rejects.toThrow(UNPREPARED_MESSAGE);
      }
      expect(contexts).toBe(0);
    } finally {
      warn.mockRestore();
      vi.unstubAllGlobals();
    }
  });
});
