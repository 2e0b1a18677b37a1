// The update flow on the real executable, over HTTPS. The service's site (the update manifest and a stand-in
// installer) is served on 127.0.0.1 with a certificate of a throw-away authority made here; the test build is
// pointed at it by QB_TEST_SERVICE_PORT and QB_TEST_CA_FILE (read by test builds only), so the page's manifest
// request and the installer download use the same https URLs on the service's domain as a shipped build.
//
// A member signs in, the newer version is announced, the member installs it: the installer is downloaded,
// started with "/P", "/UPDATE", "/R", and the application ends with code 0. The running version cannot change
// between two starts of one build, so the member's last seen release (two versions back) stands for the
// version before the update: started again with the same data, the application shows the notes of the releases
// the member missed, once, removes the downloaded installer, and shows nothing on the next start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { APP, IDENTIFIER, SOURCE_DIR, alive, privateEnv, waitFor } from './lib/app.mjs';
import { ACCOUNTS, startDevServer } from './lib/devserver.mjs';
import { click, openApp, presetPreferences, signInThroughForm } from './lib/page.mjs';

const DOMAIN = process.env.QB_SERVICE_DOMAIN || 'quillbarrow.fr';
const MANIFEST_URL = new URL(process.env.QB_UPDATE_MANIFEST_URL || `https://www.${DOMAIN}/updates/latest.json`);
const SEEN_KEY = 'quillbarrow.seen-release';
const RUNNING = readFileSync(join(SOURCE_DIR, 'VERSION'), 'utf8').trim();
const NEWER = RUNNING.replace(/\d+$/, (n) => String(Number(n) + 1));
// The release history built into the page, oldest first.
const HISTORY = JSON.parse(readFileSync(join(SOURCE_DIR, 'web/src/releaseHistory.json'), 'utf8')).map((r) => r.version);
const SEEN = HISTORY[HISTORY.indexOf(RUNNING) - 2];
const MISSED = HISTORY.slice(HISTORY.indexOf(SEEN) + 1, HISTORY.indexOf(RUNNING) + 1);
const INSTALLER_URL = `https://www.${DOMAIN}/downloads/QuillBarrow-${NEWER}-setup.exe`;
const NEWER_NOTE = `Note de la version ${NEWER}`;

let site;
let siteDir;
let dev;
let env;
let session;
let installerPid;

// Starts the application under the driver; a session an earlier failing step left open is ended first.
async function start(options) {
  await session?.quit();
  session = undefined;
  session = await openApp(env, options);
}

// A throw-away certificate authority and the site's certificate (the domain and its www host) signed by it.
function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=QuillBarrow e2e throw-away CA',
    '-keyout', 'ca.key', '-out', 'ca.pem', '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', `/CN=www.${DOMAIN}`, '-keyout', 'site.key', '-out', 'site.csr');
  writeFileSync(join(dir, 'site.ext'), `subjectAltName=DNS:${DOMAIN},DNS:www.${DOMAIN}\nextendedKeyUsage=serverAuth\n`);
  openssl('x509', '-req', '-in', 'site.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-out', 'site.pem', '-extfile', 'site.ext');
}

// The service's site on 127.0.0.1: the manifest at its configured path and the installer; every request logged.
async function startSite(dir) {
  const s = { log: [], manifest: null, installer: Buffer.alloc(0) };
  const installerPath = new URL(INSTALLER_URL).pathname;
  s.server = createServer({ key: readFileSync(join(dir, 'site.key')), cert: readFileSync(join(dir, 'site.pem')) }, (req, res) => {
    const url = new URL(req.url, 'https://site.invalid');
    s.log.push({ method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), headers: req.headers });
    if (req.method === 'GET' && url.pathname === MANIFEST_URL.pathname) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(s.manifest));
    } else if (req.method === 'GET' && url.pathname === installerPath) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(s.installer);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((resolve, reject) => {
    s.server.once('error', reject);
    s.server.listen(0, '127.0.0.1', resolve);
  });
  s.port = s.server.address().port;
  s.requests = (path, from = 0) => s.log.slice(from).filter((r) => r.path === path);
  return s;
}

// A stand-in installer: records how it was started and its process id, then stays a while as a process that
// opens nothing of its own (what it holds open was inherited), as an installer does while the application ends.
const installerScript = (record) => `#!/bin/sh
{ echo $$; printf '%s\\n' "$0" "$@"; } > "${record}.tmp"
mv "${record}.tmp" "${record}"
exec sleep 60
`;

// Starts the application as the driver asks and records how it ended (the driver is the parent otherwise).
const exitRecorder = (record) => `#!/bin/sh
"${APP}" "$@" &
app=$!
trap 'kill -TERM $app' TERM INT HUP
while :; do
  wait $app
  status=$?
  kill -0 $app 2>/dev/null || break
done
echo $status > "${record}.tmp" && mv "${record}.tmp" "${record}"
exit $status
`;

const dialogTitles = () =>
  session.execute(() => [...document.querySelectorAll('[role="dialog"] h2')].map((h) => h.textContent.trim()));

// The sections of the dialog titled `title`: [{version heading, notes}].
const dialogSections = (title) =>
  session.execute((t) => {
    const dialog = [...document.querySelectorAll('[role="dialog"]')].find((d) => d.querySelector('h2')?.textContent.trim() === t);
    if (!dialog) return null;
    return [...dialog.querySelectorAll('.release-history section')].map((s) => ({
      heading: s.querySelector('.release-heading').textContent.trim(),
      notes: [...s.querySelectorAll('li')].map((li) => li.textContent.trim()),
    }));
  }, title);

const cardText = () => session.execute(() => document.querySelector('.update-card')?.textContent ?? null);
const waitMainLayout = () =>
  waitFor('the main layout', () => session.execute(() => document.querySelector('.app-shell') !== null), 60000);
const waitChecked = (from) => waitFor('a check of the update manifest', () => site.requests(MANIFEST_URL.pathname, from).length > 0, 30000);

before(async () => {
  assert.ok(SEEN && MISSED.length === 2, `the release history holds two versions before ${RUNNING}`);
  assert.ok([DOMAIN, `www.${DOMAIN}`].includes(MANIFEST_URL.hostname) && MANIFEST_URL.protocol === 'https:',
    `the manifest ${MANIFEST_URL} lives on the service's site`);
  siteDir = mkdtempSync(join(tmpdir(), 'qb-e2e-site-'));
  makeCertificates(siteDir);
  site = await startSite(siteDir);
  dev = await startDevServer('demo');
  env = privateEnv({ QB_TEST_SERVICE_PORT: String(site.port), QB_TEST_CA_FILE: join(siteDir, 'ca.pem') });
  env.installer = join(env.env.XDG_RUNTIME_DIR, IDENTIFIER, 'QuillBarrow-latest-setup.exe');
});

after(async () => {
  if (installerPid && alive(installerPid)) process.kill(installerPid, 'SIGKILL');
  await session?.quit();
  await dev?.stop();
  site?.server.closeAllConnections();
  await new Promise((resolve) => (site ? site.server.close(resolve) : resolve()));
  env?.cleanup();
  if (siteDir) rmSync(siteDir, { recursive: true, force: true });
});

test('a newer version is announced, downloaded over https, started with /P /UPDATE /R, and the application ends with 0', async () => {
  const record = join(env.root, 'installer-record');
  const exitRecord = join(env.root, 'exit-status');
  site.installer = Buffer.from(installerScript(record));
  site.manifest = {
    version: NEWER,
    downloadUrl: INSTALLER_URL,
    releases: [
      { version: RUNNING, notes: ['Déjà installée'] },
      { version: NEWER, notes: [NEWER_NOTE] },
    ],
  };
  const wrapper = join(env.root, 'quillbarrow-exit-recorder');
  writeFileSync(wrapper, exitRecorder(exitRecord));
  chmodSync(wrapper, 0o700);

  await start({ binary: wrapper });
  // The member last closed the notes of an older version.
  await session.execute((key, seen) => localStorage.setItem(key, seen), SEEN_KEY, SEEN);
  await presetPreferences(session, { onboarded: true, closeToTray: false, autoStart: false });
  await signInThroughForm(session, 'zoe', ACCOUNTS.zoe);

  // The first check opens the update dialog by itself, over the notes that are due too; the card stays.
  const title = `QuillBarrow ${NEWER} est disponible`;
  await waitFor('the update dialog', async () => (await dialogTitles()).includes(title), 30000);
  assert.deepEqual(await dialogTitles(), [title]);
  assert.deepEqual(await dialogSections(title), [{ heading: `Version ${NEWER}`, notes: [NEWER_NOTE] }]);
  const card = await cardText();
  assert.ok(card?.includes(`Version ${NEWER}`) && card.includes('Une mise à jour est disponible.'), `card: ${card}`);

  const [check] = site.requests(MANIFEST_URL.pathname);
  assert.match(check.query.check, /^\d+$/);
  assert.equal(check.headers.host, MANIFEST_URL.hostname);
  assert.equal(check.headers.accept, 'application/json');
  assert.equal(check.headers['cache-control'], 'no-cache');
  assert.equal(check.headers.authorization, undefined);

  await click(session, 'Télécharger et installer');

  const status = await waitFor('the application to end', () => existsSync(exitRecord) && readFileSync(exitRecord, 'utf8').trim(), 60000);
  assert.equal(status, '0');
  const [pid, ...argv] = (await waitFor('the installer to start', () => existsSync(record) && readFileSync(record, 'utf8'), 30000)).trim().split('\n');
  installerPid = Number(pid);
  assert.deepEqual(argv, [env.installer, '/P', '/UPDATE', '/R']);
  // Nothing of the application's own (its instance lock, database, sockets, the web engine's and the sound
  // server's descriptors) stays open in the installer: only the standard handles.
  await waitFor('the installer to wait', () => readFileSync(`/proc/${installerPid}/comm`, 'utf8') === 'sleep\n');
  const inherited = readdirSync(`/proc/${installerPid}/fd`)
    .filter((fd) => Number(fd) > 2)
    .map((fd) => `${fd} ${readlinkSync(`/proc/${installerPid}/fd/${fd}`)}`);
  assert.deepEqual(inherited, []);

  // Saved whole in the private folder, runnable by its owner only; fetched without a token.
  assert.deepEqual(readFileSync(env.installer), site.installer);
  assert.equal(statSync(env.installer).mode & 0o777, 0o700);
  assert.equal(statSync(join(env.env.XDG_RUNTIME_DIR, IDENTIFIER)).mode & 0o777, 0o700);
  const downloads = site.requests(new URL(INSTALLER_URL).pathname);
  assert.equal(downloads.length, 1);
  assert.equal(downloads[0].headers.host, `www.${DOMAIN}`);
  assert.equal(downloads[0].headers['user-agent'], `QuillBarrow/${RUNNING}`);
  assert.equal(downloads[0].headers.authorization, undefined);

  await session.quit();
  session = undefined;
});

test('started again, the notes of the missed releases are shown once and the installer is removed', async () => {
  // The site now announces the version that runs.
  site.manifest = { version: RUNNING, downloadUrl: INSTALLER_URL, notes: [] };
  const from = site.log.length;
  await start();
  await waitMainLayout();

  const title = 'Nouveautés de QuillBarrow';
  await waitFor('the notes dialog', async () => (await dialogTitles()).includes(title), 30000);
  const sections = await dialogSections(title);
  assert.deepEqual(sections.map((s) => s.heading), MISSED.map((v) => `Version ${v}`));
  for (const s of sections) assert.ok(s.notes.length > 0, `notes of ${s.heading}`);
  await waitChecked(from);
  assert.equal(await cardText(), null);
  assert.deepEqual(await dialogTitles(), [title]);

  await click(session, 'C’est parti !');
  await waitFor('the notes dialog to close', async () => (await dialogTitles()).length === 0);
  assert.equal(await session.execute((key) => localStorage.getItem(key), SEEN_KEY), RUNNING);

  // The new version removes the downloaded installer shortly after it starts.
  await waitFor('the installer to be removed', () => !existsSync(env.installer), 60000, 250);
  await session.quit();
  session = undefined;
});

test('on the next start no notes are shown', async () => {
  const from = site.log.length;
  await start();
  await waitMainLayout();
  // The notes are decided when the update centre mounts; its first check comes after that.
  await waitChecked(from);
  assert.deepEqual(await dialogTitles(), []);
  assert.equal(await cardText(), null);
  assert.equal(await session.execute((key) => localStorage.getItem(key), SEEN_KEY), RUNNING);
  await session.quit();
  session = undefined;
});
