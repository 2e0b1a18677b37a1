// The Shortcuts tab and the global-shortcut events, as the shortcut journeys read them.
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { visibleWindows, waitFor, xdotool } from './app.mjs';

// The assign button of a row of the Shortcuts tab, by the row's title and what the button reads.
export const assignButton = (title, reads) => `button.shortcut-key[aria-label="${title} : ${reads}"]`;

export const present = (session, selector) => session.execute((s) => document.querySelector(s) !== null, selector);

// The global-shortcut events that reach the page from now on, as "<shortcut> <state>".
export const listenShortcuts = (session) =>
  session.executeAsync(async () => {
    window.__e2eShortcuts = [];
    if (window.__e2eShortcutsListening) return;
    window.__e2eShortcutsListening = true;
    await window.__QB__.listen('global-shortcut', (e) => window.__e2eShortcuts.push(`${e.shortcut} ${e.state}`));
  });

export const shortcutEvents = (session) => session.execute(() => window.__e2eShortcuts);

// The toasts shown from now on, however briefly (a toast lives 3.5 s; on a loaded machine the driver's polling can
// miss one): `recordToasts` starts, `toastsShown` answers their texts in order.
export const recordToasts = (session) =>
  session.execute(() => {
    window.__e2eToasts = [];
    const seen = new WeakSet();
    const collect = () => {
      for (const b of document.querySelectorAll('.toasts button')) {
        if (seen.has(b)) continue;
        seen.add(b);
        window.__e2eToasts.push(b.textContent);
      }
    };
    window.__e2eToastObserver?.disconnect();
    window.__e2eToastObserver = new MutationObserver(collect);
    window.__e2eToastObserver.observe(document.body, { childList: true, subtree: true });
  });

export const toastsShown = (session) => session.execute(() => window.__e2eToasts);

// `promise`, or a failure naming `what` when it has not settled after a minute (a step of a screenshot must never
// hold a journey until its runner's time-out).
function within(what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer after 60 s`)), 60000);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// With QB_E2E_SCREENSHOTS=<folder>: the window at its default size (1280x800), then at its smallest (760x560),
// each with the element that has the focus in view, saved as <name>-1280x800.png and <name>-760x560.png; then
// back to the default size.
export async function screenshotSizes(session, name) {
  const folder = process.env.QB_E2E_SCREENSHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  const [windowId] = await visibleWindows(session.browserPid());
  const resize = async (width, height) => {
    await within('xdotool windowsize', xdotool(['windowsize', windowId, String(width), String(height)]));
    await waitFor(`the page laid out ${width} pixels wide`, () => session.execute((w) => window.innerWidth === w, width));
  };
  for (const [width, height] of [[1280, 800], [760, 560]]) {
    await resize(width, height);
    await session.execute(() => document.activeElement?.scrollIntoView({ block: 'nearest' }));
    // Two frames, so the new layout is painted.
    await within('two frames', session.executeAsync(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)))));
    // Taken before the window grows again: the driver's snapshot right after a window grew waits about 25 s.
    writeFileSync(join(folder, `${name}-${width}x${height}.png`), await within('the screenshot', session.screenshot()));
  }
  await resize(1280, 800);
}
