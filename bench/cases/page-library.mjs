// The library page with 5,000 sounds in headless Chromium against the development server: time from the
// sign-in click to a drawn grid, time of a search keystroke (key press to the next drawn frame), and the page's
// memory once everything is loaded; each against the same page with the 8-sound demo library.
import { startHarness } from '../../tests/page/browser/harness.mjs';
import { grow } from '../lib/library.mjs';

const TOTAL = 5000;
const KEYS = ['c', 'l', 'o', 'Backspace', 'Backspace', 'Backspace', 'g', 'Backspace', '1', '2', 'Backspace', 'Backspace'];

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

async function measure(h, count) {
  const s = await h.open({ storage: { 'quillbarrow.preferences': JSON.stringify({ state: { preferences: { onboarded: true } }, version: 0 }) } });
  const { page, context } = s;
  try {
    await page.getByRole('button', { name: 'Se connecter' }).waitFor();
    // Native answers arrive as tasks of their own, as the shell's replies do, never as one long chain of
    // microtasks that would hold the page's rendering back.
    await page.evaluate(() => {
      window.__QB_ANSWERS__ = {
        cache_sound: (args) =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve(`/cache/${args.soundId}-${args.checksum}.audio`);
            channel.port2.postMessage(0);
          }),
      };
    });
    await page.getByLabel('Identifiant').fill('zoe');
    await page.getByLabel('Mot de passe').fill('quillbarrow-zoe');
    // Marks, in the page's own clock, the click and the first frame that shows the library's pads.
    await page.evaluate((expected) => {
      window.__bench = {};
      document.querySelector('.auth-card button[type="submit"]').addEventListener('click', () => {
        window.__bench.click = performance.now();
      }, { capture: true });
      const done = () => {
        const count = document.querySelector('.library-count');
        return count && count.textContent === expected && document.querySelector('.sound-card:not(.skeleton)');
      };
      const observer = new MutationObserver(() => {
        if (!done()) return;
        observer.disconnect();
        requestAnimationFrame(() => setTimeout(() => (window.__bench.drawn = performance.now()), 0));
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    }, `${count} sons`);
    await page.getByRole('button', { name: 'Se connecter' }).click();
    await page.waitForFunction(() => window.__bench.drawn, null, { timeout: 60_000 });
    const signIn = await page.evaluate(() => window.__bench.drawn - window.__bench.click);

    // Let the caching pass and its list update finish before typing.
    await page.waitForFunction(
      (n) => (window.__QB_CALLS__ ?? []).filter((c) => c.command === 'cache_sound').length >= n,
      count,
      { timeout: 120_000 },
    );
    await page.waitForTimeout(500);

    await page.evaluate(() => {
      window.__keys = [];
      const input = document.querySelector('.search input');
      input.addEventListener('keydown', () => {
        const start = performance.now();
        requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - start), 0));
      });
    });
    await page.locator('.search input').focus();
    for (let i = 0; i < KEYS.length; i++) {
      await page.keyboard.press(KEYS[i]);
      await page.waitForFunction((n) => window.__keys.length >= n, i + 1, { timeout: 10_000 });
      await page.waitForTimeout(60);
    }
    const keys = await page.evaluate(() => window.__keys);

    const cdp = await context.newCDPSession(page);
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('Performance.enable');
    const { metrics } = await cdp.send('Performance.getMetrics');
    const metric = (name) => metrics.find((m) => m.name === name)?.value ?? 0;
    return {
      signIn,
      keyMedian: median(keys),
      keyMax: Math.max(...keys),
      heapMiB: metric('JSHeapUsedSize') / 1024 / 1024,
      nodes: metric('Nodes'),
      problems: s.problems,
    };
  } finally {
    await s.close();
  }
}

const h = await startHarness();
try {
  const base = await measure(h, 8);
  grow(h.dev, TOTAL);
  const big = await measure(h, TOTAL);
  const ms = (v) => `${v.toFixed(0)} ms`;
  const row = (label, a, b, format, goal) => `| ${label} | ${format(b)} | ${format(a)} | ${(b / a).toFixed(2)} | ${goal} |`;
  console.log('## Page library (headless Chromium, development server)');
  console.log();
  console.log(`| measure | ${TOTAL} sounds | 8 sounds (baseline) | ratio | goal |`);
  console.log('|---|---|---|---|---|');
  console.log(row('sign-in click to drawn grid', base.signIn, big.signIn, ms, '< 1500 ms'));
  console.log(row('search keystroke to next frame (median)', base.keyMedian, big.keyMedian, ms, '< 50 ms'));
  console.log(row('search keystroke to next frame (worst)', base.keyMax, big.keyMax, ms, ''));
  console.log(row('JS heap after the full load', base.heapMiB, big.heapMiB, (v) => `${v.toFixed(1)} MiB`, ''));
  console.log(row('DOM nodes after the full load', base.nodes, big.nodes, (v) => `${v}`, ''));
  if (big.problems.length || base.problems.length) console.log(`\nPage errors: ${[...base.problems, ...big.problems].join('; ')}`);
  console.log();
} finally {
  await h.stop();
}
