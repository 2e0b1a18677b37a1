// Fuzzes the page's reader of a sound's length (web/src/services/audio/probe.ts), the parser that reads
// containers chosen by members and servers before the web view decodes them. Seeds are real files of every
// format it reads, made by ffmpeg; each round mutates one (bit flips, random bytes, interesting integers at
// random offsets, chunks cut, repeated or spliced from another seed) and checks that the reader answers at once
// with either nothing or finite figures. Not part of `make test`; run by hand:
//   node tests/page/fuzz/probe_fuzz.mjs [seconds = 600]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { transformWithOxc } from '../../../web/node_modules/vite/dist/node/index.js';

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
];
for (const s of seeds) {
  const p = probeAudio(s);
  if (!p || Math.abs(p.seconds - 1) > 0.2) throw new Error(`seed not read: ${JSON.stringify(p)}`);
}

const INTERESTING = [0, 1, 0x7f, 0x80, 0xff, 0x100, 0xffff, 0x10000, 0x7fffffff, 0x80000000, 0xffffffff];
const rnd = (n) => Math.floor(Math.random() * n);

function mutate(seed) {
  let b = seed.slice();
  const rounds = 1 + rnd(8);
  for (let r = 0; r < rounds; r++) {
    switch (rnd(7)) {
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

const end = Date.now() + seconds * 1000;
let runs = 0;
let slowest = 0;
const findings = [];
const answered = { null: 0, figures: 0 };
while (Date.now() < end) {
  const input = mutate(seeds[rnd(seeds.length)]);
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
  }
  runs += 1;
  if (findings.length >= 5) break;
}
for (const [i, f] of findings.entries()) {
  const file = join(tmpdir(), `qb-probe-finding-${i}.bin`);
  writeFileSync(file, f.input);
  console.log(`finding: ${f.kind} ${f.error ?? ''} → ${file}`);
}
console.log(`${runs} inputs in ${seconds} s; ${answered.figures} read, ${answered.null} refused; slowest ${slowest.toFixed(1)} ms; ${findings.length} findings`);
rmSync(dir, { recursive: true, force: true });
process.exit(findings.length ? 1 : 0);
