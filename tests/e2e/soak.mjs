// Soak run of the real application: a sound played every second for N minutes while a phone polls the remote,
// with the native process's resident memory, open files and threads sampled along the way.
//
//   scripts/test-env node tests/e2e/soak.mjs [--minutes 30] [--samples 10]    (QB_APP: the executable)
//
// Prints a markdown table; ends with status 1 when the application died or stopped answering.
import { randomBytes } from 'node:crypto';
import { cpSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { alive, privateEnv } from './lib/app.mjs';
import { recorder, waitHeard } from './lib/audio.mjs';
import { ACCOUNTS, signIn, startDevServer } from './lib/devserver.mjs';
import {
  invoke,
  microphoneId,
  openApp,
  playSound,
  signInThroughForm,
  stored,
  storePreferences,
  waitAudioReady,
  waitLibraryCached,
} from './lib/page.mjs';

const { values } = parseArgs({
  options: {
    minutes: { type: 'string', default: process.env.SOAK_MINUTES ?? '30' },
    samples: { type: 'string', default: '10' },
  },
});
const minutes = Number(values.minutes);
const samples = Math.max(2, Number(values.samples));
if (!(minutes > 0)) throw new Error(`--minutes must be positive, not ${values.minutes}`);

function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return { rssKiB: field('VmRSS'), threads: field('Threads'), files: readdirSync(`/proc/${pid}/fd`).length };
}

// Times the page's process ended and the page was loaded again, from the application's log.
function countPageReloads(logDir) {
  let count = 0;
  try {
    for (const f of readdirSync(logDir)) count += (readFileSync(join(logDir, f), 'utf8').match(/the page's process ended/g) ?? []).length;
  } catch {
    // no log
  }
  return count;
}

let pageReloads = 0;
const dev = await startDevServer('demo');
const env = privateEnv();
let session;
let failed = false;
const rows = [];
const reasons = new Map(); // first time (s) each reason for a refused play was seen
const counts = { plays: 0, refused: 0, polls: 0, pollFailures: 0, phoneCommands: 0 };
try {
  const library = (await (await signIn('zoe')).library()).sounds;
  session = await openApp(env);
  const token = randomBytes(24).toString('hex');
  const slots = Array(20).fill(null);
  library.slice(0, 20).forEach((s, i) => (slots[i] = s.id));
  await storePreferences(session, {
    onboarded: true,
    microphoneId: await microphoneId(session),
    monitoringDeviceId: 'output:headphones',
    virtualDeviceId: 'output:virtual_cable',
    closeToTray: false,
    autoStart: false,
    remoteEnabled: true,
    remoteToken: token,
    remotePages: [{ id: 'page-1', name: 'Page 1', slots }],
  });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);
  await waitLibraryCached(session, library);
  await waitAudioReady(session);
  const pid = session.browserPid();
  const sounds = (await stored(session)).sounds.filter((s) => s.localPath);
  const remote = `http://127.0.0.1:37821/api`;
  const query = `?token=${token}`;

  const started = Date.now();
  const end = started + minutes * 60000;
  const every = (minutes * 60000) / (samples - 1);
  let nextSample = started;
  const sample = () => rows.push({ at: (Date.now() - started) / 1000, load: loadavg()[0], ...processFigures(pid) });
  for (let tick = 0; Date.now() < end || rows.length < samples; tick += 1) {
    if (Date.now() >= nextSample) {
      sample();
      nextSample += every;
      if (rows.length >= samples) break;
    }
    if (!alive(pid)) throw new Error('the application died');
    try {
      await playSound(session, sounds[tick % sounds.length]);
      counts.plays += 1;
    } catch (e) {
      counts.refused += 1;
      const reason = String(e.message).split('\n')[0];
      if (!reasons.has(reason)) reasons.set(reason, ((Date.now() - started) / 1000).toFixed(0));
    }
    if (tick % 2 === 0) {
      const res = await fetch(`${remote}/layout${query}`).catch(() => null);
      if (res?.ok) counts.polls += 1;
      else counts.pollFailures += 1;
      await res?.arrayBuffer().catch(() => {});
    }
    if (tick % 15 === 7) {
      const res = await fetch(`${remote}/command${query}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ action: 'play', soundId: sounds[0].id, volume: 80 }),
      }).catch(() => null);
      if (res?.ok) counts.phoneCommands += 1;
      await res?.arrayBuffer().catch(() => {});
    }
    await sleep(1000);
  }

  // Still answering, and still heard on the virtual cable.
  const rec = recorder('virtual_cable', env.env);
  try {
    await invoke(session, 'stop_all');
    const beep = sounds.find((s) => s.name === 'Bip aigu');
    await playSound(session, beep);
    await waitHeard(rec, 1320);
  } finally {
    await rec.stop();
  }
} catch (e) {
  failed = true;
  console.error(`soak failed: ${e.stack ?? e}`);
  // Keep the evidence: the driver's output (the application's standard output and error) and the log file.
  const keep = mkdtempSync(join(tmpdir(), 'qb-soak-failure-'));
  if (session) writeFileSync(join(keep, 'driver.log'), session.driver.log());
  cpSync(env.logDir, join(keep, 'logs'), { recursive: true, force: true, errorOnExist: false });
  console.error(`evidence kept in ${keep}`);
} finally {
  await session?.quit();
  await dev.stop();
  pageReloads = countPageReloads(env.logDir);
  env.cleanup();
}

console.log(`## Soak: ${minutes} min, one play a second, remote polled every 2 s\n`);
console.log('| elapsed (s) | RSS (MiB) | open files | threads | machine load (1 min) |');
console.log('|---:|---:|---:|---:|---:|');
for (const r of rows)
  console.log(`| ${r.at.toFixed(0)} | ${(r.rssKiB / 1024).toFixed(1)} | ${r.files} | ${r.threads} | ${r.load.toFixed(1)} |`);
if (rows.length >= 2) {
  const first = rows[0];
  const last = rows[rows.length - 1];
  console.log(`\nRSS ${((last.rssKiB - first.rssKiB) / 1024).toFixed(1)} MiB, open files ${last.files - first.files}, threads ${last.threads - first.threads} from first to last sample.`);
}
console.log(
  `Plays ${counts.plays} (refused ${counts.refused}), remote polls ${counts.polls} (failed ${counts.pollFailures}), phone commands ${counts.phoneCommands}.`,
);
for (const [reason, at] of reasons) console.log(`- refused first at ${at} s: ${reason}`);
console.log(`Page reloads (the page's process ended): ${pageReloads}.`);
// The page must have lived through the whole run.
if (pageReloads > 0) failed = true;
// A soak where plays keep failing has not shown anything: more than one refusal in a hundred fails it.
if (counts.refused > counts.plays / 100) failed = true;
process.exit(failed ? 1 : 0);
