// Processes for the benchmarks of the real application: its helper processes, starting it with the trace of its
// bridge calls, stopping it with its helpers, and what a set of processes costs over a stretch of time (CPU time
// and context switches, read from /proc).
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';
import { alive, waitFor } from '../../tests/e2e/lib/app.mjs';

export const now = () => process.hrtime.bigint(); // CLOCK_MONOTONIC, as g_get_monotonic_time
export const ms = (ns) => Number(ns) / 1e6;

// Every process below `root` (children, grandchildren...).
export function descendants(root) {
  const children = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (pid) => {
    for (const c of children.get(pid) ?? []) {
      out.push(c);
      walk(c);
    }
  };
  walk(root);
  return out;
}

// Starts `binary` with the trace of bridge calls on; `calls` collects {at (ns, monotonic), command}.
export function launch(binary, env, args = []) {
  const started = now();
  const child = spawn(binary, args, { env: { ...env, QB_TEST_TRACE_CALLS: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
  const calls = [];
  let rest = '';
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    const lines = (rest + chunk).split('\n');
    rest = lines.pop();
    for (const line of lines) {
      const m = /^qb-call (\d+) (.*)$/.exec(line);
      if (m) calls.push({ at: BigInt(m[1]) * 1000n, command: m[2] });
      else if (stderr.length < 4000) stderr += `${line}\n`;
    }
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  return { child, pid: child.pid, started, calls, exited, stderr: () => stderr };
}

// Ends a process started by `launch` and waits until its helper processes have ended too.
export async function stop(p) {
  const helpers = descendants(p.pid);
  p.child.kill('SIGTERM');
  await Promise.race([p.exited, sleep(10000)]);
  if (alive(p.pid)) p.child.kill('SIGKILL');
  // The next run starts with none of this one's processes left.
  await waitFor('the helper processes to end', () => helpers.every((pid) => !alive(pid)), 10000).catch(() => {
    for (const pid of helpers) if (alive(pid)) process.kill(pid, 'SIGKILL');
  });
}

// ---- cost over a stretch of time --------------------------------------------------------------------------------

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

// The name between the parentheses of a stat line.
const commOf = (text) => text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));

// Each thread of a process: its CPU time (`/proc/<pid>/task/<tid>/schedstat`, nanoseconds on the CPU, exact where
// the ticks of `stat` would round each short wake-up to a whole tick or to nothing) and its context switches,
// voluntary and not (each is the thread leaving the CPU, so counting them counts its wake-ups).
function readProcess(pid) {
  const stat = read(`/proc/${pid}/stat`);
  if (!stat) return null;
  const threads = new Map();
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return null;
  }
  for (const tid of tids) {
    const s = read(`/proc/${pid}/task/${tid}/stat`);
    const sched = read(`/proc/${pid}/task/${tid}/schedstat`);
    const status = read(`/proc/${pid}/task/${tid}/status`);
    if (!s || !sched || !status) continue;
    const v = Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
    const nv = Number(/^nonvoluntary_ctxt_switches:\s+(\d+)/m.exec(status)?.[1] ?? 0);
    threads.set(Number(tid), { comm: commOf(s), ns: Number(sched.split(' ')[0]), switches: v + nv });
  }
  return { comm: commOf(stat), threads };
}

// Measures groups of processes for `seconds`: `groups` maps a name to a function answering the pids of that
// group now (asked at every reading, so that processes started meanwhile count). The threads are read once a
// second: a thread that ends between two readings loses at most its last second; a process or thread that
// appears during the stretch counts from zero. Answers per group {cpu (% of one core), wakeups (/s), threads:
// [{process, thread, count, cpu, wakeups}] most wake-ups first, threads of one name in one process together}.
export async function measureCost(groups, seconds) {
  const first = new Map(); // "group pid tid" → thread reading at its first sight (zero when it appeared meanwhile)
  const last = new Map();
  const sample = (initial) => {
    for (const [group, pids] of Object.entries(groups)) {
      for (const pid of pids()) {
        const r = readProcess(pid);
        if (!r) continue;
        for (const [tid, t] of r.threads) {
          const key = `${group} ${pid} ${tid}`;
          const reading = { ...t, process: r.comm };
          if (!first.has(key)) first.set(key, initial ? reading : { ...reading, ns: 0, switches: 0 });
          last.set(key, reading);
        }
      }
    }
  };
  const started = now();
  sample(true);
  const end = started + BigInt(Math.round(seconds * 1e9));
  while (now() < end) {
    await sleep(Math.min(1000, ms(end - now())));
    sample(false);
  }
  const elapsed = ms(now() - started) / 1000;
  const out = {};
  for (const group of Object.keys(groups)) {
    const merged = new Map();
    let ns = 0;
    let switches = 0;
    for (const [key, a] of first) {
      if (!key.startsWith(`${group} `)) continue;
      const b = last.get(key);
      const pid = key.split(' ')[1];
      ns += b.ns - a.ns;
      switches += b.switches - a.switches;
      const k = `${pid}\u0000${b.process}\u0000${b.comm}`;
      const m = merged.get(k) ?? { process: b.process, thread: b.comm, count: 0, ns: 0, switches: 0 };
      m.count += 1;
      m.ns += b.ns - a.ns;
      m.switches += b.switches - a.switches;
      merged.set(k, m);
    }
    const percent = (n) => (100 * n) / 1e9 / elapsed;
    out[group] = {
      cpu: percent(ns),
      wakeups: switches / elapsed,
      threads: [...merged.values()]
        .map((m) => ({ process: m.process, thread: m.thread, count: m.count, cpu: percent(m.ns), wakeups: m.switches / elapsed }))
        .sort((x, y) => y.wakeups - x.wakeups),
    };
  }
  return out;
}
