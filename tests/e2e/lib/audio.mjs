// Listening to the null sinks of scripts/test-env: a sink's monitor recorded continuously (parec), searched for
// a frequency by Goertzel over short windows. Nothing here measures time: a test waits until a tone is heard,
// or until a whole stretch of recording is free of it.
import { execFile, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

export const RATE = 48000;
const WINDOW = 1920; // 40 ms

// Records `<sink>.monitor` (mono, 16-bit) from now until `stop()`. On a busy machine a monitor's recording has
// been seen to stop receiving anything from the sound server once its sink fell idle, while a new recording of the
// same monitor is served (an idle null sink delivers its first samples after up to 2 s, so the wait is longer):
// a recording that receives nothing for STALL_MS is replaced by a new one, its samples
// appended to the same buffer (marks stay valid; the stalled stretch is simply not in it).
const STALL_MS = 5000;

export function recorder(sink, env = process.env) {
  let bytes = Buffer.alloc(0);
  let errors = '';
  let proc = null;
  let ended = Promise.resolve();
  let lastData = Date.now();
  let stopped = false;
  const start = () => {
    const p = spawn('parec', ['-d', `${sink}.monitor`, '--raw', '--format=s16le', `--rate=${RATE}`, '--channels=1', '--channel-map=front-left', '--latency-msec=30'], {
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    // A replaced recording's last bytes are dropped: the buffer only ever grows by whole samples of the current one.
    let odd = null;
    p.stdout.on('data', (d) => {
      if (p !== proc) return;
      lastData = Date.now();
      const chunk = odd ? Buffer.concat([odd, d]) : d;
      const whole = chunk.length - (chunk.length % 2);
      odd = whole < chunk.length ? chunk.subarray(whole) : null;
      bytes = Buffer.concat([bytes, chunk.subarray(0, whole)]);
    });
    p.stderr.on('data', (d) => (errors += d));
    ended = new Promise((resolve) => p.on('exit', resolve));
    proc = p;
    lastData = Date.now();
  };
  start();
  const watch = setInterval(() => {
    if (stopped || Date.now() - lastData < STALL_MS) return;
    console.error(`# recorder: nothing from ${sink}.monitor for ${STALL_MS} ms; recording it anew`);
    proc.kill('SIGKILL');
    start();
  }, 250);
  watch.unref();
  const samplesFrom = (start = 0) => {
    const from = Math.min(start * 2, bytes.length);
    const view = bytes.subarray(from);
    return new Int16Array(view.buffer.slice(view.byteOffset, view.byteOffset + view.length));
  };
  return {
    // The number of samples recorded so far: a mark to search from.
    mark: () => Math.floor(bytes.length / 2),
    samplesFrom,
    errors: () => errors,
    async stop() {
      stopped = true;
      clearInterval(watch);
      proc.kill('SIGTERM');
      await Promise.race([ended, sleep(3000)]);
      proc.kill('SIGKILL');
    },
  };
}

// The amplitude (0..1) of one frequency in the 40 ms Hann-windowed block of `samples` starting at `start`.
function amplitude(samples, start, hz) {
  const coeff = 2 * Math.cos((2 * Math.PI * hz) / RATE);
  let s1 = 0;
  let s2 = 0;
  for (let i = 0; i < WINDOW; i += 1) {
    const w = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (WINDOW - 1));
    const s0 = (w * samples[start + i]) / 32768 + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return (2 * Math.sqrt(Math.max(0, power))) / (WINDOW / 2);
}

// The strongest amplitude (0..1) of one frequency over 40 ms Hann-windowed blocks.
export function strongest(samples, hz) {
  let best = 0;
  for (let start = 0; start + WINDOW <= samples.length; start += WINDOW / 2) best = Math.max(best, amplitude(samples, start, hz));
  return best;
}

export const HEARD = 0.02;
export const SILENT = 0.005;

// Waits until `hz` is heard in what `rec` recorded since `from`; answers its level.
export async function waitHeard(rec, hz, from = 0, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let level = 0;
  let checked = from;
  for (;;) {
    // Only new samples (with one window of overlap) are searched each round.
    const start = Math.max(from, checked - WINDOW);
    const now = rec.mark();
    level = Math.max(level, strongest(rec.samplesFrom(start).subarray(0, now - start), hz));
    checked = now;
    if (level > HEARD) return level;
    if (Date.now() > end) throw new Error(`${hz} Hz not heard (strongest ${level.toFixed(4)})${rec.errors() ? `: ${rec.errors()}` : ''}`);
    await sleep(100);
  }
}

// Waits until a whole stretch of `seconds` of recording, started after the call, holds no `hz`, for at most
// `timeoutMs` of recording. The limit is counted in recorded time, not on the wall clock: on a loaded machine (or
// one paused for a while) the sound server can deliver a monitor's samples slower than they play, and a stretch
// taken just after an action must not be the last one looked at. The recording is given GROWTH_MS to gather each
// stretch before the wait fails.
const GROWTH_MS = 60000;

export async function waitSilent(rec, hz, seconds = 1, timeoutMs = 15000) {
  const first = rec.mark();
  const limit = Math.round((timeoutMs / 1000) * RATE);
  const span = Math.round(seconds * RATE);
  let last = 0;
  for (;;) {
    const from = rec.mark();
    const started = Date.now();
    while (rec.mark() < from + span) {
      if (Date.now() - started > GROWTH_MS)
        throw new Error(`the recording stopped growing (${hz} Hz): ${rec.mark() - from} of ${span} samples in ${GROWTH_MS} ms${rec.errors() ? `: ${rec.errors()}` : ''}`);
      await sleep(50);
    }
    if (Date.now() - started > 5000) console.error(`# recorder: ${seconds} s of recording took ${Date.now() - started} ms to arrive`);
    last = strongest(rec.samplesFrom(from).subarray(0, span), hz);
    if (last < SILENT) return last;
    if (from + span - first >= limit) throw new Error(`${hz} Hz still heard after ${timeoutMs} ms of recording (level ${last.toFixed(4)})`);
  }
}

// Waits until `hz` is heard after `from`, then for `seconds` in a row (from 100 ms after the tone is first heard)
// where every 10 ms window holds the sound at no less than half the median level. A source cut into pieces (a
// microphone whose blocks are dropped) never gives that; a loaded machine that is late once in a while (a window
// cut here and there) is given `within` seconds of recording to.
export async function waitContinuous(rec, hz, from = 0, seconds = 1, within = 8) {
  await waitHeard(rec, hz, from);
  const ten = RATE / 100;
  const wanted = Math.round(seconds * 100);
  let onset = null;
  let longest = 0;
  let low = 0;
  let windows = 0;
  const started = Date.now();
  for (;;) {
    const samples = rec.samplesFrom(from);
    if (onset === null) {
      // The first 40 ms block that holds the tone.
      for (let start = 0; start + WINDOW <= samples.length && onset === null; start += WINDOW / 2)
        if (amplitude(samples, start, hz) > HEARD) onset = start;
    }
    if (onset !== null) {
      const begin = onset + RATE / 10;
      const levels = [];
      for (let w = begin; w + ten <= Math.min(samples.length, begin + within * RATE); w += ten) {
        let sum = 0;
        for (let i = w; i < w + ten; i += 1) sum += (samples[i] / 32768) ** 2;
        levels.push(Math.sqrt(sum / ten));
      }
      if (levels.length) {
        const median = [...levels].sort((a, b) => a - b)[Math.floor(levels.length / 2)];
        let run = 0;
        longest = 0;
        low = 0;
        for (const l of levels) {
          run = l >= median / 2 ? run + 1 : 0;
          if (run === 0) low += 1;
          longest = Math.max(longest, run);
        }
        windows = levels.length;
        if (longest >= wanted) return median;
        if (levels.length >= within * 100)
          throw new Error(`${hz} Hz cut: the longest stretch without a cut is ${longest * 10} ms; ${low} of ${windows} 10 ms windows below half the median level`);
      }
    }
    if (Date.now() - started > GROWTH_MS) throw new Error(`the recording stopped growing (${hz} Hz)${rec.errors() ? `: ${rec.errors()}` : ''}`);
    await sleep(100);
  }
}

export function pactl(args, env = process.env) {
  return new Promise((resolve, reject) =>
    execFile('pactl', args, { env }, (err, stdout, stderr) => (err ? reject(new Error(`pactl ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout.trim()))),
  );
}
