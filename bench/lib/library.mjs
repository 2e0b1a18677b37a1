// A large library for the benchmarks: grows a development server's state (tools/dev-server) to `total` sounds,
// copies of the demo ones with their own names, tags and dates (the audio bytes and checksums are the demo's).
export function grow(dev, total) {
  const state = dev.state;
  const templates = state.sounds.slice();
  for (let i = state.sounds.length; i < total; i++) {
    const t = templates[i % templates.length];
    state.sounds.push({
      ...t,
      id: state.nextId.sound++,
      name: `${t.name} ${i}`,
      tags: [...t.tags, `lot ${i % 40}`],
      createdAt: new Date(Date.parse(t.createdAt) + i * 60_000).toISOString(),
      seq: ++state.seq,
    });
  }
}
