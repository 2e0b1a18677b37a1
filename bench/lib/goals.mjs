// The `## Goals` section of bench/report.md: one row per standing goal, from the figures the cases reported.
// A case reports a figure on its standard output as a line the report leaves out:
//   <!-- qb-figure <id> <value> [<baseline>] -->
// (numbers; milliseconds, seconds, MiB or a rate as each id below says). A goal without its figures is "not met"
// and says what is missing.
//
//   node bench/lib/goals.mjs <figures file>   prints the section
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

export const FIGURE_LINE = /^<!-- qb-figure (\S+) (-?[\d.]+(?:e[-+]?\d+)?)(?: (-?[\d.]+(?:e[-+]?\d+)?))? -->$/;

export function parseFigures(text) {
  const figures = new Map();
  for (const line of text.split('\n')) {
    const m = FIGURE_LINE.exec(line.trim());
    if (m) figures.set(m[1], { value: Number(m[2]), baseline: m[3] === undefined ? null : Number(m[3]) });
  }
  return figures;
}

const n = (v, digits = 0) => v.toFixed(digits);
const ratio = (f) => f.value / f.baseline;

// A latency measured on each sound server (`<id>` on PulseAudio, `<id>-pipewire` on PipeWire when it is
// installed): the figure of each, met only when each is.
function perServer(args, id, judge) {
  const servers = [['PulseAudio', args[id]], ['PipeWire', args[`${id}-pipewire`]]].filter(([, f]) => f !== undefined);
  const text = servers.map(([name, f]) => `${name} ${n(f.value, 1)} ms vs ${n(f.baseline, 1)} ms (${n(ratio(f), 2)}x)`).join('; ');
  return [args[`${id}-pipewire`] === undefined ? `${text}; PipeWire not measured` : text, servers.every(([, f]) => judge(f))];
}

// A cost measured on each sound server (bench/cases/idle): `<id>` (% of one core) and `<id>-wakeups` (/s) on the
// PulseAudio of the test environment (shared memory as QB_PULSE_DISABLE_SHM says); `-shm` on a PulseAudio with shared
// memory, as a desktop runs it; `-pipewire` on PipeWire. The verdict reads the servers as a desktop runs them:
// PulseAudio with shared memory when it was measured (the test daemon's figure is then shown beside it), and
// PipeWire. `judge(cpu, wakeups)` answers whether one server's pair is within the goal.
function perServerCost(args, id, judge, show) {
  const pair = (suffix) => (args[`${id}${suffix}`] && args[`${id}-wakeups${suffix}`] ? [args[`${id}${suffix}`], args[`${id}-wakeups${suffix}`]] : null);
  const servers = [
    ['PulseAudio', pair('')],
    ['PulseAudio with shared memory', pair('-shm')],
    ['PipeWire', pair('-pipewire')],
  ].filter(([, p]) => p !== null);
  const judged = servers.filter(([name]) => name !== 'PulseAudio' || !pair('-shm'));
  const text = servers
    .map(([name, [cpu, wakeups]]) => `${name}${name === 'PulseAudio' && pair('-shm') ? ' (test daemon, not judged)' : ''} ${show(cpu, wakeups)}`)
    .join('; ');
  return [pair('-pipewire') ? text : `${text}; PipeWire not measured`, judged.every(([, [cpu, wakeups]]) => judge(cpu, wakeups))];
}

// The ratio of a cost to its baseline; a baseline that is not above zero (nothing measurable) answers infinity.
const over = (f) => (f.baseline > 0 ? f.value / f.baseline : Infinity);

// Each goal: the measure, its baseline and goal as written in the design, the figures it needs, and how they
// read. `judge` answers [figure text, met].
export const GOALS = [
  {
    measure: 'press-to-sound: `play_sound` → first non-silent sample on the virtual sink\'s monitor',
    baseline: '`paplay` of the same file, same sink',
    goal: 'median < 30 ms and ≤ 0.8x the baseline, on a quiet machine and under load',
    needs: ['press'],
    optional: ['press-pipewire'],
    judge: (args) => perServer(args, 'press', (f) => f.value < 30 && ratio(f) <= 0.8),
  },
  {
    measure: 'microphone bridge added latency',
    baseline: '`module-loopback latency_msec=20`',
    goal: 'median ≤ 1.25x the baseline',
    needs: ['microphone'],
    optional: ['microphone-pipewire'],
    judge: (args) => perServer(args, 'microphone', (f) => ratio(f) <= 1.25),
  },
  {
    measure: 'first full caching of 5,000 sounds, files durable on disk',
    baseline: '`curl --parallel-max 2` + `sha256sum -c` + `sync`',
    goal: '≤ 3x',
    needs: ['first-cache'],
    judge: ({ 'first-cache': c }) => [`${n(c.value, 1)} s vs ${n(c.baseline, 1)} s (${n(ratio(c), 2)}x)`, ratio(c) <= 3],
  },
  {
    measure: '`cache_sound` of 100 MiB',
    baseline: '`curl` piped to `sha256sum`',
    goal: '≤ 1.3x',
    needs: ['cache-100mib'],
    judge: ({ 'cache-100mib': c }) => [`${n(c.value)} ms vs ${n(c.baseline)} ms (${n(ratio(c), 2)}x)`, ratio(c) <= 1.3],
  },
  {
    measure: '`apply_sync_delta`, 5,000 sounds',
    baseline: 'bare SQLite upserts',
    goal: '< 150 ms',
    needs: ['sync-delta-first', 'sync-delta-change'],
    judge: ({ 'sync-delta-first': a, 'sync-delta-change': b }) => [
      `${n(a.value, 1)} ms first sync, ${n(b.value, 1)} ms full change (bare upserts ${n(a.baseline, 1)} ms)`,
      a.value < 150 && b.value < 150,
    ],
  },
  {
    measure: 'start-up to the first page message (empty folder and 5,000 sounds)',
    baseline: '`bench/minimal_webview`',
    goal: 'empty folder ≤ 1.2x, 5,000 sounds ≤ 1.35x (the whole stored record read before the first frame), and no frame painted in a colour other than the theme\'s',
    needs: ['startup-empty', 'startup-library'],
    optional: ['first-frames-off-theme'],
    judge: ({ 'startup-empty': e, 'startup-library': l, 'first-frames-off-theme': colour }) => {
      const times = `${n(e.value)} / ${n(l.value)} ms vs ${n(e.baseline)} ms (${n(ratio(e), 2)}x / ${n(ratio(l), 2)}x)`;
      const frames = colour ? `; frames off the theme's colour: ${n(colour.value)}` : '; first frames\' colour not measured';
      return [times + frames, ratio(e) <= 1.2 && ratio(l) <= 1.35 && colour !== undefined && colour.value === 0];
    },
  },
  {
    measure: 'memory with 5,000 sounds shown: native RSS / content-process RSS / PSS of all processes',
    baseline: 'the same minimal web view',
    goal: '≤ 1.15x / ≤ 1.3x / ≤ 1.5x',
    needs: ['rss-native', 'rss-web', 'pss'],
    judge: ({ 'rss-native': a, 'rss-web': b, pss: c }) => [
      `${n(a.value)} / ${n(b.value)} / ${n(c.value)} MiB vs ${n(a.baseline)} / ${n(b.baseline)} / ${n(c.baseline)} MiB ` +
        `(${n(ratio(a), 2)}x / ${n(ratio(b), 2)}x / ${n(ratio(c), 2)}x)`,
      ratio(a) <= 1.15 && ratio(b) <= 1.3 && ratio(c) <= 1.5,
    ],
  },
  {
    measure: 'search keystroke to next frame, 5,000 sounds, in the web view itself',
    baseline: 'the same with 8 sounds',
    goal: 'median < 50 ms',
    needs: ['search'],
    judge: ({ search: s }) => [`median ${n(s.value, 1)} ms` + (s.baseline === null ? '' : ` (8 sounds: ${n(s.baseline, 1)} ms)`), s.value < 50],
  },
  {
    measure: 'LAN server requests/s and p99 at 50 clients with 500 idle held',
    baseline: 'a bare asio responder',
    goal: '≥ 0.6x, p99 < 10 ms',
    needs: ['remote-rps', 'remote-p99'],
    judge: ({ 'remote-rps': r, 'remote-p99': p }) => [
      `${n(r.value)} vs ${n(r.baseline)} req/s (${n(ratio(r), 2)}x), p99 ${n(p.value, 2)} ms`,
      ratio(r) >= 0.6 && p.value < 10,
    ],
  },
  {
    measure: 'MP3 conversion speed of the page in the web view',
    baseline: 'native LAME',
    goal: '≥ 0.9x',
    needs: ['mp3'],
    judge: ({ mp3 }) => [`${n(mp3.value, 1)} vs ${n(mp3.baseline, 1)} s of audio per second (${n(ratio(mp3), 2)}x)`, ratio(mp3) >= 0.9],
  },
  {
    measure: 'idle cost at rest (signed in, nothing playing, microphone off), 60 s: CPU of all the application\'s processes plus the sound server\'s increase; wake-ups/s',
    baseline: 'the sound server alone',
    goal: '≤ 0.5 % of one core in all (the 3 s health check alone costs ~0.4 % through the web view), ≤ 30 wake-ups/s',
    needs: ['idle-rest', 'idle-rest-wakeups'],
    optional: ['idle-rest-shm', 'idle-rest-wakeups-shm', 'idle-rest-pipewire', 'idle-rest-wakeups-pipewire'],
    judge: (args) =>
      perServerCost(
        args,
        'idle-rest',
        (cpu, wakeups) => cpu.value <= 0.5 && wakeups.value <= 30,
        (cpu, wakeups) => `${n(cpu.value, 2)} %, ${n(wakeups.value)} /s (server alone ${n(cpu.baseline, 2)} %, ${n(wakeups.baseline)} /s)`,
      ),
  },
  {
    measure: 'idle cost with the microphone bridge on, same sums',
    baseline: '`module-loopback latency_msec=20`, same source and sink',
    goal: '≤ 3x its CPU and wake-ups',
    needs: ['idle-bridge', 'idle-bridge-wakeups'],
    optional: ['idle-bridge-shm', 'idle-bridge-wakeups-shm', 'idle-bridge-pipewire', 'idle-bridge-wakeups-pipewire'],
    judge: (args) =>
      perServerCost(
        args,
        'idle-bridge',
        (cpu, wakeups) => over(cpu) <= 3 && over(wakeups) <= 3,
        (cpu, wakeups) =>
          `${n(cpu.value, 2)} %, ${n(wakeups.value)} /s vs ${n(cpu.baseline, 2)} %, ${n(wakeups.baseline)} /s (${n(over(cpu), 1)}x, ${n(over(wakeups), 1)}x)`,
      ),
  },
  {
    measure: 'press-to-sound from rest (first sound after 60 s of silence)',
    baseline: '`paplay`, same file and sink',
    goal: 'median < 30 ms and ≤ 0.8x',
    needs: ['press-rest'],
    optional: ['press-rest-pipewire'],
    judge: (args) => perServer(args, 'press-rest', (f) => f.value < 30 && ratio(f) <= 0.8),
  },
  {
    measure: 'press-to-sound with the microphone bridge on: the test environment\'s microphone (2 s blocks on PulseAudio) / a small-block one',
    baseline: '`paplay` of the same file, same sink, bridge on',
    goal: 'median < 30 ms and ≤ 0.8x the baseline',
    needs: ['press-bridge', 'press-bridge-small'],
    optional: ['press-bridge-pipewire', 'press-bridge-small-pipewire'],
    judge: (args) => {
      const [large, largeMet] = perServer(args, 'press-bridge', (f) => f.value < 30 && ratio(f) <= 0.8);
      const [small, smallMet] = perServer(args, 'press-bridge-small', (f) => f.value < 30 && ratio(f) <= 0.8);
      return [`${large} / ${small}`, largeMet && smallMet];
    },
  },
];

// How a cost grows from 5,000 to 50,000 sounds (bench/cases/library-scale): the increase over its baseline (the
// minimal web view; none for search and sync), 50,000 against 5,000. At most 10 when it grows no faster than the
// library.
function growth(small, large) {
  const base = small.baseline ?? 0;
  return (large.value - base) / Math.max(small.value - base, 1e-9);
}

GOALS.push({
  measure: 'library of 50,000 sounds: start-up, memory, search, first sync, and the library kept across an offline restart',
  baseline: 'the 5,000-sound figures and the minimal web view',
  goal: 'cost grows no faster than the library; nothing lost offline',
  needs: [5000, 50000].flatMap((size) => ['startup', 'rss', 'pss', 'search', 'sync', 'offline'].map((m) => `scale-${m}-${size}`)),
  judge: (args) => {
    const pair = (m) => [args[`scale-${m}-5000`], args[`scale-${m}-50000`]];
    const rows = [
      ['start-up', 'startup', 'ms'],
      ['native RSS', 'rss', 'MiB'],
      ['PSS', 'pss', 'MiB'],
      ['search', 'search', 'ms'],
      ['first sync', 'sync', 'ms'],
    ].map(([label, m, unit]) => {
      const [small, large] = pair(m);
      const g = growth(small, large);
      return { text: `${label} ${n(small.value)} → ${n(large.value)} ${unit} (${n(g, 1)}x${small.baseline !== null ? ' over the baseline' : ''})`, ok: g <= 10 };
    });
    const [o5, o50] = pair('offline');
    const kept = o5.value === o5.baseline && o50.value === o50.baseline;
    const text = `${rows.map((r) => r.text).join('; ')}; offline restart: ${n(o5.value)} of ${n(o5.baseline)} and ${n(o50.value)} of ${n(o50.baseline)} sounds`;
    return [text, rows.every((r) => r.ok) && kept];
  },
});

// The voice on the cable (bench/cases/voice): each of `ids` measured on PulseAudio and, when installed, on
// PipeWire (`<id>-pipewire`), as breaks a minute against the loopback's. `judge(f)` answers one figure's verdict.
function voiceRows(args, ids, judge) {
  const rows = [];
  for (const [name, suffix] of [['PulseAudio', ''], ['PipeWire', '-pipewire']]) {
    for (const [id, label] of ids) {
      const f = args[`${id}${suffix}`];
      if (f === undefined) {
        if (suffix === '') rows.push({ text: `${name} ${label} not measured`, ok: false });
        continue;
      }
      rows.push({ text: `${name} ${label} ${n(f.value, 1)} vs ${n(f.baseline, 1)}`, ok: judge(f) });
    }
  }
  if (!ids.some(([id]) => args[`${id}-pipewire`] !== undefined)) rows.push({ text: 'PipeWire not measured', ok: true });
  return [rows.map((r) => r.text).join('; '), rows.every((r) => r.ok)];
}

GOALS.push(
  {
    measure: 'breaks in the voice on the cable a minute (cut, jump, dropped or repeated sample), a small-block microphone, idle and with every core busy',
    baseline: '`module-loopback latency_msec=20` on the same microphone, same run',
    goal: 'no more than the baseline + 1 a minute, both servers',
    needs: ['voice-breaks', 'voice-breaks-load'],
    optional: ['voice-breaks-pipewire', 'voice-breaks-load-pipewire'],
    judge: (args) => voiceRows(args, [['voice-breaks', 'idle'], ['voice-breaks-load', 'busy']], (f) => f.value <= f.baseline + 1),
  },
  {
    measure: 'the same with a microphone whose clock runs 0.1 % fast and 0.1 % slow',
    baseline: 'the same loopback',
    goal: 'no more than the baseline',
    needs: ['voice-drift-fast', 'voice-drift-slow'],
    optional: ['voice-drift-fast-pipewire', 'voice-drift-slow-pipewire'],
    judge: (args) => voiceRows(args, [['voice-drift-fast', '+0.1 %'], ['voice-drift-slow', '−0.1 %']], (f) => f.value <= f.baseline),
  },
  {
    measure: 'a press with the microphone bridge on: milliseconds of the sound\'s start missing on the cable (worst of 30); holes in the headphones a minute, every core busy',
    baseline: 'whole start / `paplay` under the same load',
    goal: '0 ms missing; holes ≤ the baseline\'s',
    needs: ['voice-press-missing', 'voice-holes'],
    optional: ['voice-press-missing-pipewire', 'voice-holes-pipewire'],
    judge: (args) => {
      const missing = [['PulseAudio', args['voice-press-missing']], ['PipeWire', args['voice-press-missing-pipewire']]].filter(([, f]) => f);
      const [holes, holesOk] = voiceRows(args, [['voice-holes', 'holes']], (f) => f.value <= f.baseline);
      const text = `${missing.map(([name, f]) => `${name} ${n(f.value, 1)} ms missing`).join('; ')}; ${holes}`;
      return [text, missing.every(([, f]) => f.value === 0) && holesOk];
    },
  },
  {
    measure: '`play` holding the audio worker (p99, bridge on, every core busy)',
    baseline: '—',
    goal: '< 5 ms',
    needs: ['voice-press-hold'],
    optional: ['voice-press-hold-pipewire'],
    judge: (args) => {
      const held = [['PulseAudio', args['voice-press-hold']], ['PipeWire', args['voice-press-hold-pipewire']]].filter(([, f]) => f);
      return [held.map(([name, f]) => `${name} p99 ${n(f.value, 2)} ms (median ${n(f.baseline, 2)} ms)`).join('; '), held.every(([, f]) => f.value < 5)];
    },
  },
);

export function goalsSection(figures) {
  const lines = [
    '## Goals',
    '',
    'Standing goals, each against its baseline measured in the same run (details in the sections below).',
    '',
    '| measure | baseline | goal | figure | |',
    '|---|---|---|---|---|',
  ];
  let met = 0;
  for (const g of GOALS) {
    const missing = g.needs.filter((id) => !figures.has(id));
    let figure;
    let ok = false;
    if (missing.length) {
      figure = `not measured (${missing.join(', ')} missing: see its section)`;
    } else {
      const args = Object.fromEntries([...g.needs, ...(g.optional ?? [])].filter((id) => figures.has(id)).map((id) => [id, figures.get(id)]));
      [figure, ok] = g.judge(args);
    }
    if (ok) met += 1;
    lines.push(`| ${g.measure} | ${g.baseline} | ${g.goal} | ${figure} | ${ok ? 'met' : 'not met'} |`);
  }
  lines.push('', `${met} of ${GOALS.length} goals met.`, '');
  return lines.join('\n');
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const text = process.argv[2] ? readFileSync(process.argv[2], 'utf8') : '';
  process.stdout.write(`${goalsSection(parseFigures(text))}\n`);
}
