// Fuzzes the page's reader of a sound's length (web/src/services/audio/probe.ts), the parser that reads
// containers chosen by members and servers before the web view decodes them. Seeds are real files of every
// format it reads, made by ffmpeg; each round mutates one (bit flips, random bytes, interesting integers at
// random offsets, chunks cut, repeated or spliced from another seed, header fields set to lie: a WAV's sizes,
// sample size, alignment and rates, MPEG frames hidden under other frames) and checks that the reader answers at
// once with either nothing or finite figures. Every 25th input that it reads is also decoded by ffmpeg (another
// decoder than the web view's): decoding more than the figure read first (by over 2 %) is a finding. Not part of
// `make test`; run by hand:
//   node tests/page/fuzz/probe_fuzz.mjs [seconds = 600]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { transformWithOxc } from '../../../web/node_modules/vite/dist/node/index.js';
import { lyingFiles } from '../../fixtures/audio/lying.mjs';

const SOURCE = new URL('../../../web/src/services/audio/probe.ts', import.meta.url);
const seconds = Number(process.argv[2] ?? 600);
const dir = mkdtempSync(join(tmpdir(), 'qb-probe-fuzz-'));

const { code } = await transformWithOxc(readFileSync(SOURCE, 'utf8'), 'probe.ts');
const modulePath = join(dir, 'probe.mjs');
writeFileSync(modulePath, code);
const { probeAudio } = await import(modulePath);

function make(name, args, video = false) {
  const out = join(dir, name);
  const inputs = ['-f', 'lavfi', '-t', '1', '-i', 'sine=f=440:r=22050'];
  if (video) inputs.push('-f', 'lavfi', '-t', '1', '-i', 'color=c=black:s=32x18:r=5');
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...inputs, ...args, out]);
  return new Uint8Array(readFileSync(out));
}

const seeds = [
  make('a.wav', ['-c:a', 'pcm_s16le']),
  make('b.wav', ['-c:a', 'adpcm_ms']),
  make('c.mp3', ['-c:a', 'libmp3lame']),
  make('d.aac', ['-c:a', 'aac', '-f', 'adts']),
  make('e.flac', ['-c:a', 'flac']),
  make('f.ogg', ['-c:a', 'libvorbis']),
  make('g.opus', ['-c:a', 'libopus', '-f', 'ogg']),
  make('h.oga', ['-c:a', 'flac', '-f', 'ogg']),
  make('i.m4a', ['-c:a', 'aac']),
  make('j.mp4', ['-c:a', 'aac', '-c:v', 'mpeg4', '-shortest'], true),
  make('k.mp4', ['-c:a', 'aac', '-movflags', 'frag_keyframe+empty_moov']),
  make('l.wav', ['-c:a', 'adpcm_ima_wav']),
  make('m.wav', ['-c:a', 'pcm_u8', '-ar', '8000']),
];
const liars = Object.values(lyingFiles(1));
for (const s of seeds) {
  const p = probeAudio(s);
  if (!p || Math.abs(p.seconds - 1) > 0.2) throw new Error(`seed not read: ${JSON.stringify(p)}`);
}

const INTERESTING = [0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff];
const rnd = (n) => Math.floor(Math.random() * n);

const findChunk = (b, id) => Buffer.from(b.buffer, b.byteOffset, b.length).indexOf(id, 12);

// A field of a WAV's format or data chunk set to a lie: a size of 0, a small or huge one, or a random one.
function lieInWav(b) {
  const fmt = findChunk(b, 'fmt ');
  const data = findChunk(b, 'data');
  if (fmt < 0 || data < 0) return;
  const view = new DataView(b.buffer, b.byteOffset);
  const fields = [[data + 4, 4], [fmt + 8 + 2, 2], [fmt + 8 + 4, 4], [fmt + 8 + 8, 4], [fmt + 8 + 12, 2], [fmt + 8 + 14, 2], [fmt + 8, 2]];
  const [at, size] = fields[rnd(fields.length)];
  if (at + size > b.length) return;
  const v = [0, 1, 2, 3, 4, 7, 8, 16, 0xff, 0xffff, 0xffffffff, rnd(2 ** 32)][rnd(12)];
  if (size === 2) view.setUint16(at, v & 0xffff, true);
  else view.setUint32(at, v >>> 0, true);
}

// MPEG frame headers written over the data at random or regular places (large frames over small ones).
function lieInFrames(b) {
  const headers = [[0xff, 0xfb, 0xe8, 0xc0], [0xff, 0xe3, 0x18, 0xc0], [0xff, 0xfb, 0x90, 0x64], [0xff, 0xf1, 0x50, 0x80, 0x1f, 0xfc, 0x00]];
  const h = headers[rnd(headers.length)];
  const step = [0, 72, 417, 1440, 1 + rnd(3000)][rnd(5)];
  for (let at = rnd(Math.max(1, b.length)), n = 0; at + h.length <= b.length && n < 2000; at += step || b.length, n++) b.set(h, at);
}

function mutate(seed) {
  let b = seed.slice();
  const rounds = 1 + rnd(8);
  for (let r = 0; r < rounds; r++) {
    switch (rnd(9)) {
      case 7:
        lieInWav(b);
        break;
      case 8:
        lieInFrames(b);
        break;
      case 0: // bit flips
        for (let k = 0, n = 1 + rnd(16); k < n && b.length; k++) b[rnd(b.length)] ^= 1 << rnd(8);
        break;
      case 1: // random bytes
        for (let k = 0, n = 1 + rnd(16); k < n && b.length; k++) b[rnd(b.length)] = rnd(256);
        break;
      case 2: { // an interesting integer, either endianness, where a length or a count may be
        if (b.length < 8) break;
        const at = rnd(b.length - 4);
        const v = INTERESTING[rnd(INTERESTING.length)];
        new DataView(b.buffer, b.byteOffset).setUint32(at, v >>> 0, rnd(2) === 0);
        break;
      }
      case 3: // cut the end
        b = b.subarray(0, rnd(b.length + 1)).slice();
        break;
      case 4: { // remove a chunk
        const from = rnd(b.length + 1);
        const to = Math.min(b.length, from + rnd(512));
        b = Uint8Array.from([...b.subarray(0, from), ...b.subarray(to)]);
        break;
      }
      case 5: { // repeat a chunk
        const from = rnd(b.length + 1);
        const chunk = b.subarray(from, Math.min(b.length, from + rnd(2048)));
        const copies = 1 + rnd(16);
        const out = new Uint8Array(b.length + chunk.length * copies);
        out.set(b.subarray(0, from));
        for (let k = 0; k < copies; k++) out.set(chunk, from + k * chunk.length);
        out.set(b.subarray(from), from + copies * chunk.length);
        b = out;
        break;
      }
      default: { // splice a piece of another seed in
        const other = seeds[rnd(seeds.length)];
        const from = rnd(other.length);
        const piece = other.subarray(from, Math.min(other.length, from + rnd(4096)));
        const at = rnd(b.length + 1);
        b = Uint8Array.from([...b.subarray(0, at), ...piece, ...b.subarray(at)]);
      }
    }
  }
  return b;
}

// Seconds of sound ffmpeg decodes from the bytes (its first audio stream), or null when it decodes none.
function decodedByFfmpeg(bytes) {
  const file = join(dir, 'input.bin');
  writeFileSync(file, bytes);
  try {
    const out = execFileSync('ffmpeg', ['-hide_banner', '-nostats', '-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', '8000', '-f', 's16le', '-'], { maxBuffer: 256 * 1024 * 1024, stdio: ['ignore', 'pipe', 'ignore'], timeout: 60_000 });
    return out.length / 2 / 8000;
  } catch (e) {
    return e.stdout?.length ? e.stdout.length / 2 / 8000 : null;
  }
}

const end = Date.now() + seconds * 1000;
let runs = 0;
let compared = 0;
let slowest = 0;
const findings = [];
const answered = { null: 0, figures: 0 };
while (Date.now() < end) {
  const pool = rnd(4) === 0 ? liars : seeds;
  const input = mutate(pool[rnd(pool.length)]);
  const t0 = performance.now();
  let result;
  try {
    result = probeAudio(input);
  } catch (e) {
    findings.push({ kind: 'threw', error: String(e), input });
  }
  const took = performance.now() - t0;
  slowest = Math.max(slowest, took);
  if (took > 1000) findings.push({ kind: `slow (${took.toFixed(0)} ms)`, input });
  if (result === null) answered.null += 1;
  else if (result) {
    answered.figures += 1;
    const ok = result.seconds >= 0 && !Number.isNaN(result.seconds) && Number.isInteger(result.channels) && result.channels >= 1;
    if (!ok) findings.push({ kind: `bad figures ${JSON.stringify(result)}`, input });
    // Small enough to decode quickly: what another decoder makes of the bytes is never more than was read.
    if (ok && runs % 25 === 0 && result.seconds < 600) {
      compared += 1;
      const decoded = decodedByFfmpeg(input);
      if (decoded !== null && decoded > result.seconds * 1.02 + 0.1) {
        findings.push({ kind: `decoded ${decoded.toFixed(2)} s, read ${result.seconds.toFixed(2)} s as ${result.format}`, input });
      }
    }
  }
  runs += 1;
  if (findings.length >= 5) break;
}
for (const [i, f] of findings.entries()) {
  const file = join(tmpdir(), `qb-probe-finding-${i}.bin`);
  writeFileSync(file, f.input);
  console.log(`finding: ${f.kind} ${f.error ?? ''} → ${file}`);
}
console.log(`${runs} inputs in ${seconds} s; ${answered.figures} read, ${answered.null} refused; ${compared} decoded by ffmpeg and compared; slowest ${slowest.toFixed(1)} ms; ${findings.length} findings`);
rmSync(dir, { recursive: true, force: true });
process.exit(findings.length ? 1 : 0);
