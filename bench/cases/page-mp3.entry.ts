// Measures the page's MP3 conversion (the encoder and the block feeding that convertAudioToMp3 uses) on a
// 3-minute stereo track in node, beside the web view's figure handed over by page-mp3, against native LAME
// (ffmpeg's libmp3lame, one thread) encoding the same samples.
// Bundled and run by page-mp3; prints one markdown section.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { type DecodedAudio, encodeMp3Frames } from '../../web/src/services/audio/trim';
import { createEncoder } from '../../web/src/services/audio/trimEncoder';

const RATE = 44_100;
const SECONDS = 180;
const RUNS = 3;

// Music-like material: a few partials per channel with a slow tremolo and a little noise (deterministic).
function track(): DecodedAudio {
  const frames = RATE * SECONDS;
  let seed = 12345;
  const noise = () => ((seed = (seed * 1_103_515_245 + 12_345) >>> 0) / 2 ** 32 - 0.5) * 0.02;
  const channels = [0, 1].map((c) => {
    const data = new Float32Array(frames);
    for (let i = 0; i < frames; i += 1) {
      const t = i / RATE;
      const env = 0.6 + 0.4 * Math.sin(2 * Math.PI * 0.5 * t);
      data[i] =
        env * (0.3 * Math.sin(2 * Math.PI * (220 + 110 * c) * t) + 0.15 * Math.sin(2 * Math.PI * 1_375 * t)) +
        noise();
    }
    return data;
  });
  return {
    sampleRate: RATE,
    length: frames,
    duration: SECONDS,
    numberOfChannels: 2,
    getChannelData: (c: number) => channels[c],
  };
}

async function main(): Promise<void> {
  const buffer = track();

  const pageTimes: number[] = [];
  let bytes = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const encoder = await createEncoder();
    const started = performance.now();
    const parts = encodeMp3Frames(encoder, buffer, 0, buffer.length);
    pageTimes.push((performance.now() - started) / 1000);
    bytes = parts.reduce((sum, p) => sum + p.length, 0);
  }

  const dir = mkdtempSync(join(tmpdir(), 'qb-bench-mp3-'));
  const baselineTimes: number[] = [];
  let baselineNote = '';
  try {
    const raw = new Float32Array(buffer.length * 2);
    const [l, r] = [buffer.getChannelData(0), buffer.getChannelData(1)];
    for (let i = 0; i < buffer.length; i += 1) {
      raw[2 * i] = l[i];
      raw[2 * i + 1] = r[i];
    }
    const input = join(dir, 'track.f32');
    writeFileSync(input, new Uint8Array(raw.buffer));
    for (let run = 0; run < RUNS; run += 1) {
      const started = performance.now();
      const result = spawnSync(
        'ffmpeg',
        ['-hide_banner', '-loglevel', 'error', '-threads', '1', '-f', 'f32le', '-ar', String(RATE), '-ac', '2',
          '-i', input, '-c:a', 'libmp3lame', '-b:a', '128k', '-f', 'mp3', '-y', join(dir, 'out.mp3')],
        { stdio: 'ignore' },
      );
      if (result.status !== 0) {
        baselineNote = 'ffmpeg with libmp3lame unavailable';
        break;
      }
      baselineTimes.push((performance.now() - started) / 1000);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  const best = (times: number[]) => Math.min(...times);
  const speed = (times: number[]) => SECONDS / best(times);
  // Measured in WebKitGTK by tests/page/webview/media-probe --bench, when a display was available.
  let webview: { seconds: number; speed: number } | null = null;
  try {
    webview = process.env.QB_WEBVIEW_RESULT ? JSON.parse(process.env.QB_WEBVIEW_RESULT) : null;
  } catch {
    webview = null;
  }
  const lines = [
    '## Page: MP3 conversion of a 3-minute stereo track',
    '',
    `44.1 kHz stereo, 128 kbit/s CBR, best of ${RUNS}; the page's encoder and block feeding (wasm-media-encoders, blocks of 16,384 frames).`,
    '',
    '| where | seconds | seconds of audio per second |',
    '|---|---|---|',
    webview
      ? `| page in the web view (WebKitGTK) | ${webview.seconds.toFixed(2)} | ${webview.speed.toFixed(1)} |`
      : '| page in the web view (WebKitGTK) | not measured (no display) | |',
    `| page code in node ${process.versions.node} | ${best(pageTimes).toFixed(2)} | ${speed(pageTimes).toFixed(1)} |`,
  ];
  if (baselineTimes.length > 0) {
    const native = speed(baselineTimes);
    const ratio = webview
      ? `web view / native ${(webview.speed / native).toFixed(2)}, node / native ${(speed(pageTimes) / native).toFixed(2)}`
      : `node / native ${(speed(pageTimes) / native).toFixed(2)}`;
    lines.push(
      `| baseline: native LAME (ffmpeg libmp3lame, one thread, process start included) | ${best(baselineTimes).toFixed(2)} | ${native.toFixed(1)} |`,
      '',
      `Speed ratios: ${ratio}. Output ${(bytes / 1024 / 1024).toFixed(2)} MiB.`,
    );
    if (webview && webview.speed / native < 0.9)
      lines.push(
        '',
        'Where the time goes: the page hands the encoder views of the decoded channels, block by block, without ' +
          'copying them; the rest is the encoder itself, LAME compiled to WebAssembly, run by ' +
          `JavaScriptCore in the web view and by V8 in node (${(speed(pageTimes) / native).toFixed(2)}x native here), ` +
          'against the same LAME compiled for this processor. Its settings (bit rate, quality) are those of the ' +
          'converted files and stay; a faster conversion would need another build of the encoder or a native one.',
      );
    if (webview) lines.push(`<!-- qb-figure mp3 ${webview.speed.toFixed(2)} ${native.toFixed(2)} -->`);
  } else {
    lines.push('', `Baseline not measured: ${baselineNote}. Output ${(bytes / 1024 / 1024).toFixed(2)} MiB.`);
  }
  console.log(`${lines.join('\n')}\n`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
