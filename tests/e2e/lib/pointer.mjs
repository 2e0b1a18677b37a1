// The member's own pointer and keyboard on the X display (xdotool, through XTest), as a window manager-less
// desktop delivers them to the application's window: page coordinates of the web view become screen coordinates
// from the window's place. Elements are found through WebDriver; nothing is clicked through it.
import { visibleWindows, waitFor, xdotool } from './app.mjs';

// The pointer and keyboard on the one window of the application that `session` drives.
export async function desktopOf(session) {
  const [window] = await waitFor('the window', async () => {
    const w = await visibleWindows(session.browserPid());
    return w.length === 1 && w;
  });
  return desktop(session, window);
}

export function desktop(session, windowId) {
  const origin = async () => {
    const geometry = await xdotool(['getwindowgeometry', '--shell', String(windowId)]);
    return { x: Number(/X=(-?\d+)/.exec(geometry)[1]), y: Number(/Y=(-?\d+)/.exec(geometry)[1]) };
  };
  // The centre of the first element matching `css` (of `part` inside it, when given), in page coordinates,
  // scrolled into view first when asked.
  const centre = (css, part = null) =>
    waitFor(`${css} shown`, () =>
      session.execute(
        (s, p) => {
          const found = document.querySelector(s);
          const e = found && p ? found.querySelector(p) : found;
          if (!e) return null;
          const r = e.getBoundingClientRect();
          if (r.width === 0 || r.bottom <= 0 || r.top >= innerHeight) return null;
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        },
        css,
        part,
      ),
    );
  const self = {
    // Moves the pointer to the page point (x, y); the page sees it move there.
    async moveTo(x, y) {
      const o = await origin();
      await xdotool(['mousemove', '--sync', String(Math.round(o.x + x)), String(Math.round(o.y + y))]);
      // A frame later the page has seen the move.
      await session.executeAsync(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    },
    // The pointer goes to the element's centre; answers that point.
    async moveOnto(css, part = null) {
      const at = await centre(css, part);
      await self.moveTo(at.x, at.y);
      return at;
    },
    // A click of the left button where the pointer is.
    click: () => xdotool(['click', '1']),
    async clickOn(css, part = null) {
      const at = await self.moveOnto(css, part);
      await self.click();
      return at;
    },
    // What lies under the page point (x, y): the closest element matching `css` there, by its accessible label.
    under: (x, y, css = '.sound-card') =>
      session.execute((px, py, s) => document.elementFromPoint(px, py)?.closest(s)?.getAttribute('aria-label') ?? null, x, y, css),
    // The keyboard goes to the application's window, then types `text` as keys.
    async type(text) {
      await xdotool(['windowfocus', '--sync', String(windowId)]);
      await xdotool(['type', '--delay', '30', text]);
    },
    async key(...keys) {
      await xdotool(['windowfocus', '--sync', String(windowId)]);
      for (const k of keys) await xdotool(['key', '--clearmodifiers', k]);
    },
  };
  return self;
}
