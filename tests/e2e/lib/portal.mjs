// A desktop portal for global shortcut tests: a private session bus (nothing on it starts by activation), the
// real xdg-desktop-portal service, and our own desktop side of its global shortcuts (tools/portal_backend.py),
// which the test drives and which reports what the portal asked of it. The application joins the bus through
// `env` as a Wayland session would, so it uses the portal rather than its X11 grab.
// `startPortal({ globalShortcuts: false })`: the same portal with no desktop side at all, as on a desktop whose
// portal offers no global shortcuts (Debian 12's GNOME): the portal then has no GlobalShortcuts interface.
import { execFile, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { waitFor } from './app.mjs';

const BACKEND = new URL('../tools/portal_backend.py', import.meta.url).pathname;
const SERVICE = '/usr/libexec/xdg-desktop-portal';
const DESKTOP = 'qbtest';

// Answers gdbus's output, or '' when it fails.
const gdbus = (args) => new Promise((resolve) => execFile('gdbus', args, (err, stdout) => resolve(err ? '' : stdout)));

export async function startPortal({ globalShortcuts = true } = {}) {
  const root = mkdtempSync(join(tmpdir(), 'qb-portal-'));
  const portals = join(root, 'portals');
  mkdirSync(portals);
  if (globalShortcuts) {
    writeFileSync(
      join(portals, `${DESKTOP}.portal`),
      `[portal]\nDBusName=org.freedesktop.impl.portal.desktop.${DESKTOP}\n` +
        `Interfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=${DESKTOP}\n`,
    );
  }
  const socket = join(root, 'bus');
  writeFileSync(
    join(root, 'bus.conf'),
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
`,
  );
  const children = [];
  const bus = spawn('dbus-daemon', [`--config-file=${join(root, 'bus.conf')}`, '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  children.push(bus);
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: bus.stdout }).once('line', (line) => resolve(line.trim()));
    bus.once('exit', (code) => reject(new Error(`dbus-daemon ended (${code})`)));
  });
  const busEnv = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };

  // The backend's events, in order; `waitEvent` looks from an index on (`mark()` answers the current end).
  const events = [];
  const mark = () => events.length;
  const waitEvent = (what, predicate, from = 0, timeoutMs = 30000) =>
    waitFor(what, () => events.slice(from).find(predicate), timeoutMs);
  let backend = null;
  if (globalShortcuts) {
    backend = spawn('/usr/bin/python3', [BACKEND], { env: busEnv, stdio: ['pipe', 'pipe', 'inherit'] });
    children.push(backend);
    createInterface({ input: backend.stdout }).on('line', (line) => events.push(JSON.parse(line)));
    await waitEvent('the test backend', (e) => e.event === 'ready');
  }
  const send = (command) => backend.stdin.write(`${JSON.stringify(command)}\n`);
  // Whether the portal's name has an owner on the bus (told by the backend when there is one).
  const portalUp = async () =>
    (
      await gdbus(['call', '--address', address, '--dest', 'org.freedesktop.DBus', '--object-path', '/org/freedesktop/DBus',
        '--method', 'org.freedesktop.DBus.NameHasOwner', 'org.freedesktop.portal.Desktop'])
    ).includes('true');
  const waitPortal = (up, from) =>
    backend
      ? waitEvent(up ? 'the portal service' : 'the portal gone', (e) => e.event === 'portal' && e.up === up, from)
      : waitFor(up ? 'the portal service' : 'the portal gone', async () => (await portalUp()) === up);

  let service = null;
  const startService = async () => {
    const from = mark();
    service = spawn(SERVICE, [], {
      env: { ...busEnv, XDG_DESKTOP_PORTAL_DIR: portals, XDG_CURRENT_DESKTOP: DESKTOP },
      stdio: ['ignore', 'ignore', 'ignore'],
    });
    await waitPortal(true, from);
  };
  const stopService = async () => {
    if (!service) return;
    const from = mark();
    const ended = new Promise((resolve) => service.once('exit', resolve));
    service.kill('SIGTERM');
    await ended;
    service = null;
    await waitPortal(false, from);
  };
  await startService();

  return {
    // For the application: this bus, and a Wayland session.
    env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_SESSION_TYPE: 'wayland' },
    events,
    mark,
    waitEvent,
    send,
    startService,
    stopService,
    // The interfaces the portal offers, as its introspection data names them.
    interfaces: async () =>
      [...(await gdbus(['introspect', '--address', address, '--dest', 'org.freedesktop.portal.Desktop',
        '--object-path', '/org/freedesktop/portal/desktop'])).matchAll(/interface (org\.freedesktop\.portal\.\w+)/g)].map((m) => m[1]),
    stop: async () => {
      await stopService().catch(() => {});
      for (const child of children.reverse()) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        if (child.exitCode === null && child.signalCode === null) {
          child.kill('SIGTERM');
          await ended;
        }
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}
