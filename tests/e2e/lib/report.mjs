// Reports for the message of a failed wait: what an application printed and what its processes were doing.
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

// What a process and its descendants are doing, for the message of a failed wait: each process's state and
// command, each thread of `pid` with its name, state and the kernel function it sleeps in, and where gdb is
// installed the stacks (every thread of `pid`, the main thread of each process it started: the web view's).
// A stall that is rarely seen then carries its own evidence.
export function processReport(pid) {
  const lines = [];
  const tree = [];
  const walk = (p, depth) => {
    const stat = read(`/proc/${p}/stat`);
    if (!stat) return;
    tree.push(p);
    lines.push(`${'  '.repeat(depth)}${p} ${stateOf(stat)} ${read(`/proc/${p}/cmdline`).split('\0').join(' ').trim().slice(0, 160)}`);
    for (const task of tasks(p)) {
      for (const child of read(`/proc/${p}/task/${task}/children`).trim().split(/\s+/).filter(Boolean)) walk(child, depth + 1);
    }
  };
  walk(pid, 0);
  if (lines.length === 0) return `process ${pid}: ended`;
  for (const task of tasks(pid)) {
    const comm = read(`/proc/${pid}/task/${task}/comm`).trim();
    lines.push(`  thread ${task} ${comm} ${stateOf(read(`/proc/${pid}/task/${task}/stat`))} in ${read(`/proc/${pid}/task/${task}/wchan`) || '?'}`);
  }
  // Every thread's stack of the process itself, the main thread's of the processes it started (the web view's).
  for (const p of tree) lines.push(...stacks(p, p === tree[0] ? 'thread apply all bt 12' : 'bt 12'));
  return lines.join('\n');
}

function read(path) {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return '';
  }
}

function tasks(pid) {
  try {
    return readdirSync(`/proc/${pid}/task`);
  } catch {
    return [];
  }
}

const stateOf = (stat) => stat.slice(stat.lastIndexOf(')') + 2).split(' ')[0];

// A gdb command's stacks for a process (nothing where gdb is not installed or cannot attach).
function stacks(pid, command) {
  try {
    const out = execFileSync('gdb', ['-p', String(pid), '-batch', '-nx', '-ex', command], {
      timeout: 60000, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'],
    });
    return [`stacks of ${pid}:`, ...out.split('\n').filter((l) => /^(Thread|#)/.test(l))];
  } catch {
    return [];
  }
}

// The end of an application's standard output and error, for a failure's message.
export const outputTail = (app, chars = 3000) =>
  `standard output:\n${app.out.stdout.slice(-chars)}\nstandard error:\n${app.out.stderr.slice(-chars)}`;

// `error` with the application's output and what its processes are doing appended to its message.
export function withReport(error, app) {
  const { exitCode, signalCode } = app.child ?? {};
  const ended = exitCode !== null && exitCode !== undefined ? `exit status ${exitCode}` : signalCode ? `signal ${signalCode}` : null;
  error.message += `\n${outputTail(app)}\nprocesses:\n${processReport(app.pid)}${ended ? ` (${ended})` : ''}`;
  return error;
}
