// The Shortcuts tab and the global-shortcut events, as the shortcut journeys read them.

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
