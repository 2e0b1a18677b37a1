// A large library for the benchmarks: grows a development server's state (tools/dev-server) to `total` sounds,
// copies of the demo ones with their own names, tags and dates. The audio bytes and checksums are the demo's, or,
// with `tiny`, a WAV file of 50 ms for every new sound (50,000 of the demo's files would take 2.3 GB of disk).
import { createHash } from 'node:crypto';

// 50 ms of silence, 8 kHz mono 16-bit.
function tinyWav() {
  const samples = 400;
  const wav = Buffer.alloc(44 + samples * 2);
  wav.write('RIFF', 0, 'ascii');
  wav.writeUInt32LE(36 + samples * 2, 4);
  wav.write('WAVEfmt ', 8, 'ascii');
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20);
  wav.writeUInt16LE(1, 22);
  wav.writeUInt32LE(8000, 24);
  wav.writeUInt32LE(16000, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36, 'ascii');
  wav.writeUInt32LE(samples * 2, 40);
  return wav;
}

export function grow(dev, total, { tiny = false } = {}) {
  const state = dev.state;
  const templates = state.sounds.slice();
  const audio = tiny ? tinyWav() : null;
  const small = audio && { audio, checksum: createHash('sha256').update(audio).digest('hex'), duration: 0.05 };
  for (let i = state.sounds.length; i < total; i++) {
    const t = templates[i % templates.length];
    state.sounds.push({
      ...t,
      ...small,
      id: state.nextId.sound++,
      name: `${t.name} ${i}`,
      tags: [...t.tags, `lot ${i % 40}`],
      createdAt: new Date(Date.parse(t.createdAt) + i * 60_000).toISOString(),
      seq: ++state.seq,
    });
  }
}
