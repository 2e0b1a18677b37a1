// The `## Goals` table of the benchmark report, built from the figure lines the cases print.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { GOALS, goalsSection, parseFigures } from '../lib/goals.mjs';

const ALL_MET = `
## Some case

| a | b |
|---|---|
<!-- qb-figure press 14.5 20 -->
<!-- qb-figure microphone 15 13 -->
<!-- qb-figure press-pipewire 9 36 -->
<!-- qb-figure microphone-pipewire 27 24 -->
<!-- qb-figure first-cache 4.2 1.5 -->
<!-- qb-figure cache-100mib 300 635 -->
<!-- qb-figure sync-delta-first 102.4 29.7 -->
<!-- qb-figure sync-delta-change 94.8 29.7 -->
<!-- qb-figure startup-empty 800 708 -->
<!-- qb-figure startup-library 820 708 -->
<!-- qb-figure first-frames-off-theme 0 -->
<!-- qb-figure rss-native 170 153 -->
<!-- qb-figure rss-web 300 241 -->
<!-- qb-figure pss 230 162 -->
<!-- qb-figure search 31.5 12.25 -->
<!-- qb-figure remote-rps 18595 27846 -->
<!-- qb-figure remote-p99 5.36 3.71 -->
<!-- qb-figure mp3 54.5 56.9 -->
<!-- qb-figure idle-rest 0.2 0.05 -->
<!-- qb-figure idle-rest-wakeups 25 2 -->
<!-- qb-figure idle-rest-pipewire 0.25 0.1 -->
<!-- qb-figure idle-rest-wakeups-pipewire 28 4.5 -->
<!-- qb-figure idle-bridge 0.9 0.4 -->
<!-- qb-figure idle-bridge-wakeups 50 20 -->
<!-- qb-figure idle-bridge-pipewire 9 4 -->
<!-- qb-figure idle-bridge-wakeups-pipewire 2000 900 -->
<!-- qb-figure press-rest 16 24 -->
<!-- qb-figure press-rest-pipewire 20 40 -->
<!-- qb-figure press-bridge 8 17 -->
<!-- qb-figure press-bridge-small 4 16 -->
<!-- qb-figure press-bridge-pipewire 12 36 -->
<!-- qb-figure press-bridge-small-pipewire 10 35 -->
<!-- qb-figure scale-startup-5000 1000 800 -->
<!-- qb-figure scale-startup-50000 2500 800 -->
<!-- qb-figure scale-rss-5000 170 150 -->
<!-- qb-figure scale-rss-50000 240 150 -->
<!-- qb-figure scale-pss-5000 230 200 -->
<!-- qb-figure scale-pss-50000 400 200 -->
<!-- qb-figure scale-search-5000 30 -->
<!-- qb-figure scale-search-50000 45 -->
<!-- qb-figure scale-sync-5000 60 -->
<!-- qb-figure scale-sync-50000 600 -->
<!-- qb-figure scale-offline-5000 5000 5000 -->
<!-- qb-figure scale-offline-50000 50000 50000 -->
<!-- qb-figure voice-breaks 1 0 -->
<!-- qb-figure voice-breaks-load 3 2 -->
<!-- qb-figure voice-breaks-pipewire 0 0 -->
<!-- qb-figure voice-breaks-load-pipewire 6 5 -->
<!-- qb-figure voice-drift-fast 0 0 -->
<!-- qb-figure voice-drift-slow 0.5 1 -->
<!-- qb-figure voice-drift-fast-pipewire 0 0 -->
<!-- qb-figure voice-drift-slow-pipewire 0 0 -->
<!-- qb-figure voice-press-missing 0 -->
<!-- qb-figure voice-press-missing-pipewire 0 -->
<!-- qb-figure voice-holes 0.5 0.5 -->
<!-- qb-figure voice-holes-pipewire 0 0 -->
<!-- qb-figure voice-press-hold 0.8 0.2 -->
<!-- qb-figure voice-press-hold-pipewire 1.2 0.3 -->
`;

// The verdict column of each row, in the order of the goals.
const verdicts = (section) =>
  section
    .split('\n')
    .filter((l) => l.startsWith('| ') && !l.startsWith('| measure'))
    .map((l) => l.split(' | ').at(-1).replace(/ \|$/, ''));

const replace = (text, id, line) => text.replace(new RegExp(`^<!-- qb-figure ${id} .*$`, 'm'), line);

test('reads figure lines among markdown, with and without a baseline, ignoring anything else', () => {
  const figures = parseFigures(`x\n<!-- qb-figure a 1.5 2 -->\n  <!-- qb-figure b -3e-2 -->\n<!-- qb-figure c x -->\n<!-- qb-figure d 1 2 3 -->`);
  assert.deepEqual([...figures], [['a', { value: 1.5, baseline: 2 }], ['b', { value: -0.03, baseline: null }]]);
});

test('one row per goal, all met when every figure is within its goal', () => {
  const section = goalsSection(parseFigures(ALL_MET));
  assert.equal(verdicts(section).length, GOALS.length);
  assert.deepEqual(verdicts(section), GOALS.map(() => 'met'));
  assert.match(section, /^## Goals$/m);
  assert.match(section, /19 of 19 goals met/);
});

for (const [label, id, line, row] of [
  ['press-to-sound under 30 ms but above 0.8x paplay', 'press', '<!-- qb-figure press 18 20 -->', 0],
  ['press-to-sound within 0.8x but not under 30 ms', 'press', '<!-- qb-figure press 31 60 -->', 0],
  ['press-to-sound on PipeWire above 0.8x paplay', 'press-pipewire', '<!-- qb-figure press-pipewire 18 20 -->', 0],
  ['microphone bridge at 1.65x on PulseAudio', 'microphone', '<!-- qb-figure microphone 18.5 11.2 -->', 1],
  ['microphone bridge at 1.3x on PipeWire', 'microphone-pipewire', '<!-- qb-figure microphone-pipewire 26 20 -->', 1],
  ['caching at 3.01x', 'first-cache', '<!-- qb-figure first-cache 3.01 1 -->', 2],
  ['one of the two sync cases at 150 ms', 'sync-delta-change', '<!-- qb-figure sync-delta-change 150 29 -->', 4],
  ['start-up at 1.36x with 5,000 sounds', 'startup-library', '<!-- qb-figure startup-library 136 100 -->', 5],
  ['start-up at 1.21x with an empty folder', 'startup-empty', '<!-- qb-figure startup-empty 121 100 -->', 5],
  ['start-up with a frame off the theme', 'first-frames-off-theme', '<!-- qb-figure first-frames-off-theme 1 -->', 5],
  ['start-up without the first frames measured', 'first-frames-off-theme', '', 5],
  ['content-process memory at 1.31x', 'rss-web', '<!-- qb-figure rss-web 131 100 -->', 6],
  ['search at 50 ms', 'search', '<!-- qb-figure search 50 10 -->', 7],
  ['search figure missing', 'search', '', 7],
  ['LAN server p99 at 10 ms', 'remote-p99', '<!-- qb-figure remote-p99 10 3 -->', 8],
  ['MP3 at 0.89x', 'mp3', '<!-- qb-figure mp3 89 100 -->', 9],
  ['idle CPU at rest above 0.5 %', 'idle-rest', '<!-- qb-figure idle-rest 0.51 0.05 -->', 10],
  ['idle wake-ups at rest above 30 /s on PipeWire', 'idle-rest-wakeups-pipewire', '<!-- qb-figure idle-rest-wakeups-pipewire 31 4 -->', 10],
  ['idle at rest without its wake-ups', 'idle-rest-wakeups', '', 10],
  ['the bridge above 3x the loopback\'s CPU', 'idle-bridge', '<!-- qb-figure idle-bridge 1.3 0.4 -->', 11],
  ['the bridge above 3x the loopback\'s wake-ups on PipeWire', 'idle-bridge-wakeups-pipewire', '<!-- qb-figure idle-bridge-wakeups-pipewire 2800 900 -->', 11],
  ['a loopback whose cost is not measurable', 'idle-bridge-wakeups', '<!-- qb-figure idle-bridge-wakeups 50 -1 -->', 11],
  ['press from rest at 0.9x paplay', 'press-rest', '<!-- qb-figure press-rest 18 20 -->', 12],
  ['press from rest not under 30 ms on PipeWire', 'press-rest-pipewire', '<!-- qb-figure press-rest-pipewire 30 60 -->', 12],
  ['press with the bridge on over large blocks at 0.9x paplay', 'press-bridge', '<!-- qb-figure press-bridge 15 17 -->', 13],
  ['press with the bridge on over the small-block microphone above 30 ms on PipeWire', 'press-bridge-small-pipewire',
    '<!-- qb-figure press-bridge-small-pipewire 31 60 -->', 13],
  ['press with the bridge on not measured over the small-block microphone', 'press-bridge-small', '', 13],
  ['50,000 sounds starting more than 10 times slower over the baseline', 'scale-startup-50000', '<!-- qb-figure scale-startup-50000 2810 800 -->', 14],
  ['50,000 sounds taking more than 10 times the memory over the baseline', 'scale-rss-50000', '<!-- qb-figure scale-rss-50000 360 150 -->', 14],
  ['a search of 50,000 sounds more than 10 times slower', 'scale-search-50000', '<!-- qb-figure scale-search-50000 301 -->', 14],
  ['a sound lost in the offline restart of 50,000', 'scale-offline-50000', '<!-- qb-figure scale-offline-50000 49999 50000 -->', 14],
  ['the 50,000-sound run missing', 'scale-sync-50000', '', 14],
  ['the voice breaking 2 a minute more than the loopback under load', 'voice-breaks-load', '<!-- qb-figure voice-breaks-load 4 2 -->', 15],
  ['the voice on PipeWire breaking more than the loopback + 1 idle', 'voice-breaks-pipewire', '<!-- qb-figure voice-breaks-pipewire 1.5 0 -->', 15],
  ['the voice not measured idle', 'voice-breaks', '', 15],
  ['a fast microphone breaking the voice more than the loopback', 'voice-drift-fast', '<!-- qb-figure voice-drift-fast 0.5 0 -->', 16],
  ['a slow microphone on PipeWire breaking the voice more than the loopback', 'voice-drift-slow-pipewire', '<!-- qb-figure voice-drift-slow-pipewire 1 0 -->', 16],
  ['a press losing 1 ms of its start', 'voice-press-missing', '<!-- qb-figure voice-press-missing 1 -->', 17],
  ['more holes in the headphones than paplay on PipeWire', 'voice-holes-pipewire', '<!-- qb-figure voice-holes-pipewire 1 0 -->', 17],
  ['play holding the worker 5 ms', 'voice-press-hold', '<!-- qb-figure voice-press-hold 5 1 -->', 18],
]) {
  test(`not met: ${label}, the other goals still met`, () => {
    const v = verdicts(goalsSection(parseFigures(replace(ALL_MET, id, line))));
    assert.equal(v[row], 'not met');
    assert.deepEqual(v.filter((_, i) => i !== row), GOALS.map(() => 'met').slice(1));
  });
}

test('a goal without its figures says which are missing', () => {
  const section = goalsSection(parseFigures(replace(ALL_MET, 'rss-native', '')));
  assert.match(section, /not measured \(rss-native missing: see its section\) \| not met \|/);
});

test('the latencies read per sound server, PipeWire said missing when not measured', () => {
  const both = goalsSection(parseFigures(ALL_MET));
  assert.match(both, /\| PulseAudio 15\.0 ms vs 13\.0 ms \(1\.15x\); PipeWire 27\.0 ms vs 24\.0 ms \(1\.13x\) \| met \|/);
  const alone = goalsSection(parseFigures(replace(ALL_MET, 'microphone-pipewire', '')));
  assert.match(alone, /\| PulseAudio 15\.0 ms vs 13\.0 ms \(1\.15x\); PipeWire not measured \| met \|/);
});

test('the idle costs are judged as a desktop runs the servers: PulseAudio with shared memory when it was measured', () => {
  // Over the goal on the test daemon (no shared memory), within it with shared memory.
  const test = replace(replace(ALL_MET, 'idle-rest', '<!-- qb-figure idle-rest 0.6 0.05 -->'), 'idle-bridge', '<!-- qb-figure idle-bridge 2 0.4 -->');
  const shm =
    '<!-- qb-figure idle-rest-shm 0.2 0.05 -->\n<!-- qb-figure idle-rest-wakeups-shm 20 2 -->\n' +
    '<!-- qb-figure idle-bridge-shm 1 0.4 -->\n<!-- qb-figure idle-bridge-wakeups-shm 40 20 -->\n';
  assert.deepEqual(verdicts(goalsSection(parseFigures(test))).slice(10, 12), ['not met', 'not met']);
  const section = goalsSection(parseFigures(test + shm));
  assert.deepEqual(verdicts(section).slice(10, 12), ['met', 'met']);
  assert.match(section, /PulseAudio \(test daemon, not judged\) 0\.60 %, 25 \/s \(server alone 0\.05 %, 2 \/s\); PulseAudio with shared memory 0\.20 %, 20 \/s/);
  // Shared memory over the goal fails the row whatever the test daemon shows.
  const worse = replace(test + shm, 'idle-rest-wakeups-shm', '<!-- qb-figure idle-rest-wakeups-shm 31 2 -->');
  assert.equal(verdicts(goalsSection(parseFigures(worse)))[10], 'not met');
});

test('the idle costs say when PipeWire was not measured', () => {
  let text = ALL_MET;
  for (const id of ['idle-rest-pipewire', 'idle-rest-wakeups-pipewire']) text = replace(text, id, '');
  assert.match(goalsSection(parseFigures(text)), /server alone 0\.05 %, 2 \/s\); PipeWire not measured \| met \|/);
});
