// A phone, played by headless Chromium (playwright-core of web/node_modules, Debian's /usr/bin/chromium) with
// a fresh profile. It may only reach loopback: every other request is aborted.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SOURCE_DIR } from './app.mjs';

const { chromium } = createRequire(join(SOURCE_DIR, 'web/package.json'))('playwright-core');

export async function openPhone(url) {
  const target = new URL(url);
  if (target.hostname !== '127.0.0.1') throw new Error(`the phone only goes to 127.0.0.1, not ${target.hostname}`);
  const profile = mkdtempSync(join(tmpdir(), 'qb-e2e-phone-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.QB_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
    viewport: { width: 390, height: 844 },
  });
  const blocked = [];
  await context.route('**/*', (route) => {
    const u = new URL(route.request().url());
    if (u.protocol === 'data:' || u.hostname === '127.0.0.1') return route.continue();
    blocked.push(u.href);
    return route.abort();
  });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  return {
    page,
    blocked,
    // Presses the pad labelled `name` once it is drawn.
    async press(name) {
      const pad = page.locator('#grid button.pad', { has: page.locator('strong', { hasText: name }) });
      await pad.first().waitFor({ timeout: 15000 });
      await pad.first().click();
    },
    stop: () => page.click('#stop'),
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
