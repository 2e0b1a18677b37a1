// Demo content: a few members, categories and synthesised sounds.
import { png, wav } from './binary.mjs';

const TAU = Math.PI * 2;
const tone = (f) => (t) => 0.6 * Math.sin(TAU * f * t);
const decay = (f, rate) => (t) => 0.7 * Math.sin(TAU * f * t) * Math.exp(-rate * t);
const notes = (list, length) => (t) => {
  const i = Math.min(list.length - 1, Math.floor(t / length));
  const local = t - i * length;
  return 0.5 * Math.sin(TAU * list[i] * t) * Math.exp(-3 * local);
};
const sweep = (from, to, seconds) => (t) => 0.5 * Math.sin(TAU * (from * t + ((to - from) * t * t) / (2 * seconds)));
const clicks = (rate) => (t) => ((t * rate) % 1 < 0.02 ? 0.8 * Math.sin(TAU * 2000 * t) : 0);

const gradient = (a, b) => (x, y) => {
  const k = (x / 160 + y / 90) / 2;
  return a.map((v, i) => Math.round(v + (b[i] - v) * k));
};

export function demoSeed() {
  return {
    users: [
      { username: 'admin', displayName: 'Camille', role: 'admin', password: 'quillbarrow-admin' },
      { username: 'zoe', displayName: 'Zoé', role: 'user', password: 'quillbarrow-zoe' },
      { username: 'max', displayName: 'Max', role: 'user', password: 'quillbarrow-max' },
    ],
    categories: [
      { name: 'Réactions', color: '#7C6FF1', icon: '😂' },
      { name: 'Musique', color: '#20D9EF', icon: '🎵' },
      { name: 'Ambiance', color: '#F6C65B', icon: '🌙' },
    ],
    sounds: [
      { name: 'Bip aigu', by: 'admin', category: 'Réactions', emoji: '📣', tags: ['court'], audio: wav(0.4, tone(1320)) },
      { name: 'Gong', by: 'max', category: 'Ambiance', emoji: null, tags: ['grave'], audio: wav(1.6, decay(110, 2.2)),
        cover: png(160, 90, gradient([255, 113, 141], [150, 112, 245])) },
      { name: 'Fanfare', by: 'zoe', category: 'Musique', emoji: '🎺', tags: ['victoire'], audio: wav(1.2, notes([523, 659, 784, 1047], 0.3)) },
      { name: 'Sirène', by: 'max', category: 'Réactions', emoji: '🚨', tags: [], audio: wav(1.0, sweep(500, 1400, 1.0)) },
      { name: 'Tic-tac', by: 'admin', category: 'Ambiance', emoji: '⏱️', tags: ['horloge'], audio: wav(1.0, clicks(4)) },
      { name: 'Cloche', by: 'zoe', category: 'Musique', emoji: null, tags: [], audio: wav(1.4, decay(880, 3)),
        cover: png(160, 90, gradient([32, 217, 239], [143, 114, 255])) },
      { name: 'Ding', by: 'admin', category: null, emoji: '🔔', tags: [], audio: wav(0.6, decay(1568, 6)) },
      { name: 'Accord mystère', by: 'max', category: 'Musique', emoji: '🎹', tags: ['accord'], audio: wav(1.5, (t) => 0.25 * (Math.sin(TAU * 220 * t) + Math.sin(TAU * 277 * t) + Math.sin(TAU * 330 * t))) },
    ],
  };
}

export function emptySeed() {
  return { users: demoSeed().users, categories: [], sounds: [] };
}
