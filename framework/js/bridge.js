// The page-side bridge, run at document start in the application's page: window.__QB__ {invoke, listen,
// unlisten}. JSON calls go through the "qb" script message handler and are answered with an envelope
// {ok, value} / {ok: false, error}, so that a rejection is the plain error text. Calls with a body go through
// the byte channel (qb-ipc://localhost/<command>, a POST whose answer is JSON or raw bytes).
(() => {
  'use strict';
  if (window.__QB__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.qb;
  if (!channel) return;
  const post = channel.postMessage.bind(channel);
  const nativeFetch = window.fetch.bind(window);
  const IPC = 'qb-ipc://localhost/';

  const toText = (e) => (typeof e === 'string' ? e : e && e.message ? String(e.message) : String(e));

  // Checks that `value` can travel as JSON without silently losing anything the caller meant to send;
  // answers the reason it cannot, or null. Typed arrays and ArrayBuffers become arrays of numbers.
  function prepare(value, path, seen) {
    const kind = typeof value;
    if (value === null || kind === 'string' || kind === 'boolean' || kind === 'undefined') return { value };
    if (kind === 'number') return { value };
    if (kind === 'function') return { error: `${path} is a function, which cannot be sent` };
    if (kind === 'symbol') return { error: `${path} is a symbol, which cannot be sent` };
    if (kind === 'bigint') return { error: `${path} is a BigInt, which cannot be sent` };
    if (value instanceof ArrayBuffer) return { value: Array.from(new Uint8Array(value)) };
    if (ArrayBuffer.isView(value)) {
      return { value: Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength)) };
    }
    if (seen.has(value)) return { error: `${path} refers to itself` };
    if (typeof value.toJSON === 'function') return { value };
    seen.add(value);
    try {
      if (Array.isArray(value)) {
        const out = [];
        for (let i = 0; i < value.length; i++) {
          const r = prepare(value[i], `${path}[${i}]`, seen);
          if (r.error) return r;
          out.push(r.value === undefined ? null : r.value);
        }
        return { value: out };
      }
      const out = {};
      for (const key of Object.keys(value)) {
        const r = prepare(value[key], `${path}.${key}`, seen);
        if (r.error) return r;
        if (r.value !== undefined) out[key] = r.value;
      }
      return { value: out };
    } finally {
      seen.delete(value);
    }
  }

  function settle(envelope, resolve, reject) {
    if (!envelope || typeof envelope !== 'object') return reject('invalid answer from the native side');
    if (!envelope.ok) return reject(typeof envelope.error === 'string' ? envelope.error : String(envelope.error));
    if (envelope.bytes) return resolve(new Uint8Array(envelope.value).buffer);
    resolve(envelope.value);
  }

  // A Blob is sent as its bytes, never as itself: the engine passes a Blob body on as a reference to data held
  // by its own processes, which the application's process cannot resolve (reading such a body there crashes the
  // engine).
  async function bodyBytes(body) {
    if (body instanceof Blob) return body.arrayBuffer();
    if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return body;
    throw new Error('body must be an ArrayBuffer, a typed array or a Blob');
  }

  function invoke(command, args, options) {
    return new Promise((resolve, reject) => {
      if (typeof command !== 'string' || command.length === 0) return reject('invalid command name');
      if (args === undefined || args === null) args = {};
      if (typeof args !== 'object' || Array.isArray(args)) return reject(`command ${command}: arguments must be an object`);
      const prepared = prepare(args, 'args', new Set());
      if (prepared.error) return reject(`command ${command}: invalid argument: ${prepared.error}`);
      let text;
      try {
        text = JSON.stringify(prepared.value);
      } catch (e) {
        return reject(`command ${command}: invalid argument: ${toText(e)}`);
      }
      const body = options && options.body;
      if (body === undefined || body === null) {
        post(`{"cmd":${JSON.stringify(command)},"args":${text}}`)
          .then((envelope) => settle(envelope, resolve, reject), (e) => reject(toText(e)));
        return;
      }
      bodyBytes(body)
        .then((bytes) =>
          nativeFetch(`${IPC}${encodeURIComponent(command)}?args=${encodeURIComponent(text)}`, {
            method: 'POST',
            headers: { 'Content-Type': 'text/plain' },
            body: bytes,
            cache: 'no-store',
          }),
        )
        .then(async (response) => {
          const type = response.headers.get('Content-Type') || '';
          if (type.startsWith('application/octet-stream')) return resolve(await response.arrayBuffer());
          if (type.startsWith('application/json')) return settle(await response.json(), resolve, reject);
          reject(`command ${command}: ${(await response.text()) || `status ${response.status}`}`);
        })
        .catch((e) => reject(toText(e)));
    });
  }

  // Event listeners: event name → (listener id → handler). The native side knows which events are listened
  // to and sends only those.
  const listeners = new Map();

  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    const id = await invoke('event:listen', { event });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    return id;
  }

  function unlisten(event, id) {
    const map = listeners.get(event);
    if (map) {
      map.delete(id);
      if (map.size === 0) listeners.delete(event);
    }
    invoke('event:unlisten', { event, id }).catch(() => {});
  }

  function dispatch(event, payload) {
    const map = listeners.get(event);
    if (!map) return;
    for (const handler of Array.from(map.values())) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`listener of ${event} failed:`, e);
      }
    }
  }

  // The window's own widgets (a <select>'s list is drawn by GTK) take the light or dark variant of the page's
  // <meta name="theme-color">, followed as the page changes it.
  const themeChannel = handlers.qbThemeColor;
  if (themeChannel) {
    let sent = null;
    const sendThemeColor = () => {
      const meta = document.querySelector('meta[name="theme-color"]');
      const color = meta && meta.getAttribute('content');
      if (!color || color === sent) return;
      sent = color;
      themeChannel.postMessage(color);
    };
    const watchThemeColor = () => {
      sendThemeColor();
      if (document.head)
        new MutationObserver(sendThemeColor).observe(document.head, {
          subtree: true,
          childList: true,
          attributes: true,
          attributeFilter: ['content', 'name'],
        });
    };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watchThemeColor, { once: true });
    else watchThemeColor();
  }

  Object.defineProperty(window, '__QB_DISPATCH__', { value: dispatch, writable: false, configurable: false });
  Object.defineProperty(window, '__QB__', {
    value: Object.freeze({ invoke, listen, unlisten }),
    writable: false,
    configurable: false,
  });
})();
