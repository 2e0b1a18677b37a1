// The phone page in headless Chromium against the real remote server on loopback.
//
//   node tests/remote-page/phone_page.mjs <remote_test_server executable> [screenshot folder]
//
// The server is started with a free port; the layout is pushed through its stdin, and the
// "remote-command" events it prints are checked against what the page sent.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, request } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const { chromium } = createRequire(path.join(root, 'web/package.json'))('playwright-core');
const serverExe = process.argv[2];
const shots = process.argv[3] || tmpdir();
const TOKEN = '0123456789abcdef0123456789abcdef01234567';
const ERROR = 'Appairage impossible. Rescannez le QR code dans QuillBarrow.';
const MARKUP = '<b>gras</b><img src=x onerror="window.injected=1">';
const COVER =
  'data:image/svg+xml;base64,' +
  Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><rect width="8" height="8" fill="#0f0"/></svg>').toString('base64');

// ---- The server ------------------------------------------------------------------------------------------
const server = spawn(serverExe, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const lines = readline.createInterface({ input: server.stdout });
const events = [];
const waiting = [];
lines.on('line', (line) => {
  if (line.startsWith('event remote-command ')) events.push(JSON.parse(line.slice('event remote-command '.length)));
  else if (waiting.length) waiting.shift()(line);
});
const nextLine = () => new Promise((resolve) => waiting.push(resolve));
const port = Number((await nextLine()).split(' ')[1]);
async function configure(enabled, layout) {
  server.stdin.write(JSON.stringify({ enabled, token: TOKEN, layout }) + '\n');
  const answer = await nextLine();
  assert.match(answer, /^status /, answer);
}

const slots = (entries) => Array.from({ length: 20 }, (_, i) => entries[i + 1] ?? null);
const mainLayout = {
  covers: { 1: COVER, 3: '' },
  pages: [
    {
      id: 'p1',
      name: 'Sons',
      buttons: slots({
        1: { soundId: 1, name: 'Couverture', icon: '🎺', color: null },
        2: { soundId: 2, name: MARKUP, icon: '🥁', color: '#ff0000' },
        3: { soundId: 3, name: 'Un nom bien trop long pour tenir sur deux lignes dans une touche du téléphone', icon: '', color: null },
        4: { name: 'Sans identifiant', icon: '🎻', color: null },
        20: { soundId: 20, name: 'Vingt', icon: '🔔', color: null },
      }),
    },
    { id: 'p2', name: 'Vide', buttons: slots({ 5: { soundId: 5, name: 'Cinq', icon: '🎹', color: null } }) },
  ],
};
await configure(true, mainLayout);

// ---- The browser -----------------------------------------------------------------------------------------
const profile = mkdtempSync(path.join(tmpdir(), 'qb-remote-page-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
         '--disable-sync', '--no-first-run'],
  viewport: { width: 390, height: 844 },
});
const page = context.pages()[0] ?? (await context.newPage());
const posted = [];
page.on('request', (r) => {
  if (r.url().includes('/api/command')) posted.push({ url: r.url(), body: r.postData(), type: r.headers()['content-type'] });
});
const base = `http://127.0.0.1:${port}/`;

const tabs = () => page.$$eval('#pages button', (bs) => bs.map((b) => ({ text: b.textContent, active: b.className === 'active' })));
const gridShape = () =>
  page.$eval('#grid', (g) => {
    const s = getComputedStyle(g);
    return { columns: s.gridTemplateColumns.split(' ').length, rows: s.gridTemplateRows.split(' ').length, cells: g.children.length };
  });
const cells = () =>
  page.$$eval('#grid > button.pad', (pads) =>
    pads.map((p) => ({
      hidden: getComputedStyle(p).visibility === 'hidden',
      disabled: p.disabled,
      label: p.querySelector('strong')?.textContent ?? null,
    })));
const waitForText = (selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent === t, [selector, text], { timeout: 15000 });
async function waitForEvents(n) {
  for (let i = 0; i < 200 && events.length < n; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(events.length, n, JSON.stringify(events));
}

let failed = false;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed = true;
    console.log(`not ok - ${name}\n${e.stack}`);
    await page.screenshot({ path: path.join(shots, `remote-page-failure-${name.replace(/\W+/g, '-')}.png`) }).catch(() => {});
  }
}

try {
  await check('phone layout and the view split', async () => {
    await page.goto(base + '#' + TOKEN);
    await page.waitForSelector('#grid > button.pad');
    assert.equal(await page.title(), 'QuillBarrow Remote');
    assert.equal(await page.$eval('.live', (e) => e.textContent), '● Connecté au PC');
    assert.deepEqual(await tabs(), [
      { text: 'Sons · 1', active: true },
      { text: 'Sons · 2', active: false },
      { text: 'Vide', active: false },
    ]);
    assert.deepEqual(await gridShape(), { columns: 3, rows: 4, cells: 12 });
    const first = await cells();
    assert.deepEqual(first.slice(0, 4).map((c) => c.hidden), [false, false, false, false]);
    assert.ok(first.slice(4).every((c) => c.hidden && c.disabled && c.label === null));
    await page.screenshot({ path: path.join(shots, 'remote-page-phone.png') });

    await page.click('#pages button:nth-child(2)');
    const second = await cells();
    assert.equal(second.length, 12);
    assert.deepEqual(second.map((c) => c.hidden), [true, true, true, true, true, true, true, false, true, true, true, true]);
    assert.equal(second[7].label, 'Vingt');
    assert.deepEqual((await tabs()).map((t) => t.active), [false, true, false]);
  });

  await check('covers, icons, colours and names as text', async () => {
    await page.click('#pages button:nth-child(1)');
    const pads = await page.$$eval('#grid > button.pad', (list) =>
      list.slice(0, 4).map((p) => {
        const img = p.querySelector('img.cover');
        const box = p.getBoundingClientRect();
        const ibox = img?.getBoundingClientRect();
        const label = p.querySelector('strong');
        const ls = getComputedStyle(label);
        return {
          hasCover: p.classList.contains('has-cover'),
          coverFills: !!img && Math.abs(ibox.width - box.width) <= 2 && Math.abs(ibox.height - box.height) <= 2,
          icon: p.querySelector('.icon')?.textContent ?? null,
          border: getComputedStyle(p).borderTopColor,
          label: label.textContent,
          labelLines: label.getBoundingClientRect().height / parseFloat(ls.lineHeight),
        };
      }));
    assert.equal(pads[0].hasCover, true);
    assert.equal(pads[0].coverFills, true);
    assert.equal(pads[0].icon, null);
    assert.equal(pads[1].border, 'rgb(255, 0, 0)');
    assert.equal(pads[1].label, MARKUP);
    assert.equal(pads[1].icon, '🥁');
    assert.equal(await page.$('#grid b'), null);
    assert.equal(await page.evaluate(() => window.injected), undefined);
    assert.equal(pads[2].hasCover, false); // an empty cover entry gives the icon
    assert.equal(pads[2].icon, '🔊');
    assert.ok(pads[2].labelLines <= 2.05, `long name shows ${pads[2].labelLines} lines`);
    assert.equal(pads[3].border, 'rgb(52, 53, 69)');
  });

  await check('the volume slider and STOP in the command bodies', async () => {
    await page.$eval('#volume', (v) => {
      v.value = '35';
      v.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // Drawn by the page in its colours (the browser's own slider is white on the dark page), filled to its value.
    assert.deepEqual(
      await page.$eval('#volume', (v) => [getComputedStyle(v).appearance, v.style.getPropertyValue('--v')]),
      ['none', '35%'],
    );
    // A coloured pad keeps its colour while pressed; a plain one takes the pressed colour. Each poll redraws
    // the grid, so a press starts right after a redraw, on the pad that is then on screen.
    const afterRedraw = () =>
      page.evaluate(() => new Promise((resolve) => {
        new MutationObserver((_, observer) => {
          observer.disconnect();
          resolve();
        }).observe(document.getElementById('grid'), { childList: true });
      }));
    const pressedBorder = async (index) => {
      await afterRedraw();
      const handle = (await page.$$('#grid > button.pad'))[index];
      const box = await handle.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.waitForTimeout(250);
      const colour = await handle.evaluate((p) => getComputedStyle(p).borderTopColor);
      await page.mouse.up();
      return colour;
    };
    assert.equal(await pressedBorder(1), 'rgb(255, 0, 0)');
    assert.equal(await pressedBorder(3), 'rgb(155, 135, 255)');
    await page.click('#stop');
    await waitForEvents(3);
    assert.deepEqual(events, [
      { action: 'play', soundId: 2, volume: 35 },
      { action: 'play', soundId: null, volume: 35 },
      { action: 'stop', soundId: null, volume: null },
    ]);
    assert.deepEqual(posted.map((p) => p.body), [
      '{"action":"play","soundId":2,"volume":35}',
      '{"action":"play","volume":35}',
      '{"action":"stop"}',
    ]);
    assert.ok(posted.every((p) => p.type === 'application/json' && p.url.endsWith('/api/command?token=' + TOKEN)));
  });

  await check('tablet, landscape phone and the in-between window', async () => {
    // A resize redraws from the layout held; wait for that redraw before reading the result.
    const resize = async (width, height, tabTexts, cellCount) => {
      await page.setViewportSize({ width, height });
      await page.waitForFunction(
        ([texts, count]) =>
          JSON.stringify([...document.querySelectorAll('#pages button')].map((b) => b.textContent)) === texts &&
          document.getElementById('grid').children.length === count,
        [JSON.stringify(tabTexts), cellCount],
        { timeout: 10000 });
    };
    await resize(1024, 768, ['Sons', 'Vide'], 20);
    assert.deepEqual(await gridShape(), { columns: 5, rows: 4, cells: 20 });
    await page.screenshot({ path: path.join(shots, 'remote-page-tablet.png') });
    await resize(844, 390, ['Sons · 1', 'Sons · 2', 'Vide'], 12);
    assert.deepEqual(await gridShape(), { columns: 4, rows: 3, cells: 12 });
    await page.screenshot({ path: path.join(shots, 'remote-page-landscape.png') });
    await resize(650, 610, ['Sons · 1', 'Sons · 2', 'Vide'], 12);
    assert.deepEqual(await gridShape(), { columns: 3, rows: 4, cells: 12 });
  });

  await check('the active view is clamped when the views change', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.click('#pages button:nth-child(3)');
    await configure(true, { covers: {}, pages: [mainLayout.pages[1]] });
    await page.waitForFunction(() => document.querySelectorAll('#pages button').length === 1, null, { timeout: 15000 });
    assert.deepEqual(await tabs(), [{ text: 'Vide', active: true }]);
    await configure(true, { covers: {}, pages: [mainLayout.pages[0], mainLayout.pages[0]] });
    await page.waitForFunction(() => document.querySelectorAll('#pages button').length === 4, null, { timeout: 15000 });
    await page.click('#pages button:nth-child(4)');
    await configure(true, { covers: {}, pages: [mainLayout.pages[1], mainLayout.pages[1]] });
    await page.waitForFunction(() => document.querySelectorAll('#pages button').length === 2, null, { timeout: 15000 });
    assert.deepEqual(await tabs(), [{ text: 'Vide', active: false }, { text: 'Vide', active: true }]);
  });

  await check('pad names break between words, never inside one', async () => {
    const names = ['Applaudissements nourris', 'Rire Enregistré', 'Klaxon'];
    await configure(true, { covers: {}, pages: [{ id: 'w', name: 'Mots', buttons: slots(Object.fromEntries(names.map((name, i) => [i + 1, { soundId: i + 1, name, icon: '👏', color: null }]))) }] });
    await page.waitForFunction(() => document.querySelector('#grid strong')?.textContent === 'Applaudissements nourris', null, { timeout: 15000 });
    for (const [width, height] of [[320, 640], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      // A word that fits on a line of the pad lies on one line (a word cut in two has boxes on two lines); only a
      // word wider than the pad may break, at a French hyphenation point where hyphenation data is installed.
      const split = await page.$$eval('#grid strong', (labels) => {
        const cut = [];
        const ctx = document.createElement('canvas').getContext('2d');
        for (const label of labels) {
          const node = label.firstChild;
          ctx.font = getComputedStyle(label).font;
          for (const match of node.textContent.matchAll(/\S+/g)) {
            const range = document.createRange();
            range.setStart(node, match.index);
            range.setEnd(node, match.index + match[0].length);
            const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
            if (lines.size > 1 && ctx.measureText(match[0]).width <= label.clientWidth) cut.push(match[0]);
          }
        }
        return cut;
      });
      assert.deepEqual(split, [], `words cut at ${width} px`);
      const style = await page.$eval('#grid strong', (s) => { const c = getComputedStyle(s); return [c.overflowWrap, c.wordBreak, c.hyphens, document.documentElement.lang]; });
      assert.deepEqual(style, ['normal', 'normal', 'auto', 'fr']);
    }
  });

  await check('empty and error messages', async () => {
    await configure(true, { covers: {}, pages: [] });
    await waitForText('#grid p.empty', 'Aucune page configurée.');
    assert.deepEqual(await tabs(), []);
    // Switched off on the computer: the error, then the pads again once it is back on.
    await configure(false, mainLayout);
    await waitForText('#grid p.error', ERROR);
    await page.screenshot({ path: path.join(shots, 'remote-page-error.png') });
    // Turning the phone redraws the page: the failure stays said until a request succeeds.
    for (const [width, height] of [[844, 390], [390, 844]]) {
      await page.setViewportSize({ width, height });
      await page.waitForFunction(() => innerWidth > 0 && document.readyState === 'complete');
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
      assert.equal(await page.$eval('#grid', (g) => g.textContent), ERROR);
      assert.equal(await page.$$eval('#grid p.error', (ps) => ps.length), 1);
    }
    await configure(true, mainLayout);
    await page.waitForSelector('#grid > button.pad', { timeout: 15000 });
    // A layout without a pages list, and an address without its token.
    await configure(true, { covers: {} });
    await waitForText('#grid p.error', ERROR);
    await configure(true, mainLayout);
    await page.goto(base);
    await waitForText('#grid p.error', ERROR);
    assert.deepEqual(await tabs(), []);
  });

  // The page names its icon (the logo, served without a token): the browser never asks for "/favicon.ico",
  // which the server would refuse with a 401 at every load. Seen through a proxy that records what the server is
  // asked, the browser's own icon request included (it bypasses the page's request events).
  await check('the icon is the logo, never "/favicon.ico"', async () => {
    const asked = [];
    const proxy = createServer((req, res) => {
      asked.push(req.url);
      const forward = request({ host: '127.0.0.1', port, path: req.url, method: req.method, headers: req.headers }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      forward.on('error', () => res.destroy());
      req.pipe(forward);
    });
    await new Promise((r) => proxy.listen(0, '127.0.0.1', r));
    const tab = await context.newPage();
    try {
      await tab.goto(`http://127.0.0.1:${proxy.address().port}/#${TOKEN}`);
      // The header's picture, then the icon.
      for (let i = 0; i < 600 && asked.filter((u) => u === '/logo.svg').length < 2; i++) await new Promise((r) => setTimeout(r, 25));
      assert.equal(await tab.$eval('link[rel="icon"]', (l) => l.href), `http://127.0.0.1:${proxy.address().port}/logo.svg`);
      assert.equal(asked.filter((u) => u === '/logo.svg').length, 2, JSON.stringify(asked));
      assert.deepEqual(asked.filter((u) => u.startsWith('/favicon')), []);
    } finally {
      await tab.close();
      proxy.close();
    }
  });
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
  server.stdin.end();
}
process.exit(failed ? 1 : 0);
