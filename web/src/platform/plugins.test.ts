import { afterEach, describe, expect, it, vi } from 'vitest';
import * as autostart from './autostart';
import * as dialog from './dialog';
import * as fs from './fs';
import * as globalShortcut from './globalShortcut';
import { encodeMultipart, fetch, TransportError } from './http';

type Call = { command: string; args: Record<string, unknown>; body?: unknown };

// A fake bridge: records calls and answers through `answer`.
function installBridge(answer: (call: Call) => unknown | Promise<unknown>) {
  const calls: Call[] = [];
  const listeners = new Map<string, (payload: unknown) => void>();
  window.__QB__ = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}, options?: { body?: unknown }) => {
      const call = { command, args, body: options?.body };
      calls.push(call);
      return answer(call);
    }),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, handler);
      return 1;
    }),
    unlisten: vi.fn(),
  };
  return { calls, listeners };
}

async function blobText(blob: unknown): Promise<string> {
  const b = blob as Blob;
  const buffer = await new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(b);
  });
  return new TextDecoder().decode(buffer);
}

const head = (status = 200, headers: [string, string][] = [['content-type', 'application/json']]) => ({
  status,
  statusText: 'OK',
  url: 'https://api.example/api/sounds',
  headers,
});

afterEach(() => {
  delete window.__QB__;
});

describe('http fetch', () => {
  it('sends JSON through the byte channel and answers a real Response', async () => {
    const { calls } = installBridge(({ command }) => {
      if (command === 'http:fetch') return 7;
      if (command === 'http:fetch_send') return head(201);
      if (command === 'http:fetch_read_body') return new TextEncoder().encode('{"ok":true}').buffer;
      throw new Error(command);
    });
    const response = await fetch('https://api.example/api/sounds', {
      method: 'post',
      headers: { Authorization: 'Bearer t', 'Content-Type': 'application/json' },
      body: JSON.stringify({ name: 'é' }),
    });
    expect(calls.map((c) => c.command)).toEqual(['http:fetch', 'http:fetch_send', 'http:fetch_read_body']);
    expect(calls[2].body).toBeInstanceOf(Uint8Array);
    expect(calls[0].args).toEqual({
      method: 'POST',
      url: 'https://api.example/api/sounds',
      headers: [
        ['authorization', 'Bearer t'],
        ['content-type', 'application/json'],
      ],
    });
    expect(new TextDecoder().decode(calls[0].body as Uint8Array)).toBe('{"name":"é"}');
    expect(calls[1].args).toEqual({ rid: 7 });
    expect(response).toBeInstanceOf(Response);
    expect(response.status).toBe(201);
    expect(response.headers.get('Content-Type')).toBe('application/json');
    expect(response.url).toBe('https://api.example/api/sounds');
    await expect(response.json()).resolves.toEqual({ ok: true });
  });

  it('encodes a form holding a file as multipart without reading the file', async () => {
    const { calls } = installBridge(({ command }) =>
      command === 'http:fetch' ? 1 : command === 'http:fetch_send' ? head(200, []) : new ArrayBuffer(0),
    );
    const form = new FormData();
    form.append('audio', new File(['RIFF'], 'le "son".wav', { type: 'audio/wav' }));
    form.append('metadata', JSON.stringify({ name: 'x' }));
    await fetch('https://api.example/api/sounds', { method: 'POST', body: form });

    const contentType = (calls[0].args.headers as [string, string][]).find(([k]) => k === 'content-type')![1];
    const boundary = contentType.replace('multipart/form-data; boundary=', '');
    expect(boundary.length).toBeGreaterThan(20);
    expect(calls[0].body).toBeInstanceOf(Blob);
    expect(await blobText(calls[0].body)).toBe(
      `--${boundary}\r\nContent-Disposition: form-data; name="audio"; filename="le %22son%22.wav"\r\n` +
        `Content-Type: audio/wav\r\n\r\nRIFF\r\n` +
        `--${boundary}\r\nContent-Disposition: form-data; name="metadata"\r\n\r\n{"name":"x"}\r\n` +
        `--${boundary}--\r\n`,
    );
  });

  it('a form without files and a file without a type', async () => {
    const form = new FormData();
    form.append('backup', new File(['PK'], 'backup.zip'));
    const { body, contentType } = encodeMultipart(form, 'B');
    expect(contentType).toBe('multipart/form-data; boundary=B');
    expect(await blobText(body)).toBe(
      '--B\r\nContent-Disposition: form-data; name="backup"; filename="backup.zip"\r\n' +
        'Content-Type: application/octet-stream\r\n\r\nPK\r\n--B--\r\n',
    );
  });

  it.each(['http:fetch_send', 'http:fetch_read_body'])('a transport failure in %s rejects with a TransportError keeping the text', async (failing) => {
    installBridge(({ command }) => {
      if (command === failing) throw 'Could not resolve host: www.quillbarrow.fr';
      if (command === 'http:fetch') return 5;
      if (command === 'http:fetch_send') return head(200, []);
      return new ArrayBuffer(0);
    });
    const failure = await fetch('https://www.quillbarrow.fr/updates/latest.json').catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(TransportError);
    expect(failure).toMatchObject({ name: 'TransportError', message: 'Could not resolve host: www.quillbarrow.fr' });
  });

  it('cancels the native request when the signal aborts while waiting for the answer', async () => {
    let release: (v: unknown) => void = () => {};
    const { calls } = installBridge(({ command }) => {
      if (command === 'http:fetch') return 3;
      if (command === 'http:fetch_send') return new Promise((_, reject) => (release = reject));
      if (command === 'http:fetch_cancel') {
        release('cancelled');
        return null;
      }
      throw new Error(command);
    });
    const controller = new AbortController();
    const pending = fetch('https://api.example/x', { signal: controller.signal });
    await vi.waitFor(() => expect(calls.map((c) => c.command)).toContain('http:fetch_send'));
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls.find((c) => c.command === 'http:fetch_cancel')?.args).toEqual({ rid: 3 });
  });

  it('an already aborted signal sends nothing; refusals pass through unchanged; 204 has no body', async () => {
    const { calls } = installBridge(({ command, args }) => {
      if (command === 'http:fetch') {
        if (String(args.url).startsWith('https://evil')) throw 'url not allowed on the configured scope: https://evil/';
        return 4;
      }
      if (command === 'http:fetch_send') return head(204, []);
      return new ArrayBuffer(0);
    });
    const controller = new AbortController();
    controller.abort();
    await expect(fetch('https://api.example/x', { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(calls).toHaveLength(0);
    await expect(fetch('https://evil/')).rejects.toBe('url not allowed on the configured scope: https://evil/');
    const empty = await fetch('https://api.example/favorites/1', { method: 'DELETE' });
    expect(empty.status).toBe(204);
    expect(empty.body).toBeNull();
  });
});

describe('plugin wrappers', () => {
  it('global shortcuts: one listener, events handed to the handler of their id, cleared by unregisterAll', async () => {
    let next = 10;
    const { calls, listeners } = installBridge(({ command }) => (command === 'global-shortcut:register' ? next++ : null));
    const play = vi.fn();
    const stop = vi.fn();
    await globalShortcut.register('CTRL+NUMPAD5', play);
    await globalShortcut.register('NUMPAD0', stop);
    // One listener per event, however many registrations.
    expect(window.__QB__!.listen).toHaveBeenCalledTimes(3);
    expect([...listeners.keys()].sort()).toEqual(['global-shortcut', 'global-shortcut-trigger', 'global-shortcut-unavailable']);
    const emit = listeners.get('global-shortcut')!;
    emit({ id: 10, shortcut: 'CTRL+NUMPAD5', state: 'Pressed' });
    emit({ id: 11, shortcut: 'NUMPAD0', state: 'Released' });
    expect(play).toHaveBeenCalledWith({ id: 10, shortcut: 'CTRL+NUMPAD5', state: 'Pressed' });
    expect(stop).toHaveBeenCalledWith({ id: 11, shortcut: 'NUMPAD0', state: 'Released' });
    // The keys a desktop bound instead are kept by combination, told to subscribers, and forgotten by unregisterAll.
    const notified = vi.fn();
    const unsubscribe = globalShortcut.subscribeShortcutsState(notified);
    listeners.get('global-shortcut-trigger')!({ id: 10, shortcut: 'CTRL+NUMPAD5', trigger: 'Ctrl+KP_5' });
    expect(globalShortcut.boundTrigger('CTRL+NUMPAD5')).toBe('Ctrl+KP_5');
    expect(globalShortcut.boundTrigger('NUMPAD0')).toBeUndefined();
    expect(notified).toHaveBeenCalledTimes(1);
    await globalShortcut.unregisterAll();
    expect(globalShortcut.boundTrigger('CTRL+NUMPAD5')).toBeUndefined();
    expect(notified).toHaveBeenCalledTimes(2);
    unsubscribe();
    emit({ id: 10, shortcut: 'CTRL+NUMPAD5', state: 'Pressed' });
    expect(play).toHaveBeenCalledTimes(1);
    expect(calls.map((c) => c.command)).toEqual([
      'global-shortcut:register',
      'global-shortcut:register',
      'global-shortcut:unregister_all',
    ]);
    expect(calls[0].args).toEqual({ shortcut: 'CTRL+NUMPAD5' });
  });

  it('global shortcuts: a desktop offering none is known from its refusal until a registration succeeds', async () => {
    let offersNone = true;
    const { listeners } = installBridge(({ command }) => {
      if (command !== 'global-shortcut:register') return null;
      if (!offersNone) return 1;
      // The plugin tells the page before it answers the registration.
      listeners.get('global-shortcut-unavailable')!({ reason: 'no GlobalShortcuts' });
      throw 'no GlobalShortcuts';
    });
    vi.resetModules(); // a page that has not listened yet
    const globalShortcut = await import('./globalShortcut');
    const notified = vi.fn();
    const unsubscribe = globalShortcut.subscribeShortcutsState(notified);
    await expect(globalShortcut.register('NUMPAD0', vi.fn())).rejects.toBe('no GlobalShortcuts');
    await expect(globalShortcut.register('CTRL+A', vi.fn())).rejects.toBe('no GlobalShortcuts');
    expect(globalShortcut.shortcutsUnavailable()).toBe('no GlobalShortcuts');
    expect(notified).toHaveBeenCalledTimes(1); // told once, not at every refusal
    await globalShortcut.unregisterAll();
    expect(globalShortcut.shortcutsUnavailable()).toBe('no GlobalShortcuts');
    offersNone = false; // the desktop's portal came back with them
    await globalShortcut.register('NUMPAD0', vi.fn());
    expect(globalShortcut.shortcutsUnavailable()).toBeNull();
    expect(notified).toHaveBeenCalledTimes(2);
    unsubscribe();
  });

  it('files, dialogs and autostart call their operations', async () => {
    const { calls } = installBridge(({ command }) => {
      if (command === 'fs:read_file') return new Uint8Array([1, 2, 3]).buffer;
      if (command === 'dialog:save') return '/home/m/son.mp3';
      if (command === 'dialog:open') return null;
      if (command === 'autostart:is_enabled') return true;
      return null;
    });
    expect(Array.from(await fs.readFile('/p'))).toEqual([1, 2, 3]);
    expect(calls[0].body).toBeInstanceOf(Uint8Array); // the byte channel: raw bytes back, not JSON numbers
    const bytes = new Uint8Array([9]);
    await fs.writeFile('/home/m/son.mp3', bytes);
    expect(calls[1]).toEqual({ command: 'fs:write_file', args: { path: '/home/m/son.mp3' }, body: bytes });
    const filters = [{ name: 'Fichier MP3', extensions: ['mp3'] }];
    await expect(dialog.save({ defaultPath: 'son.mp3', filters })).resolves.toBe('/home/m/son.mp3');
    expect(calls[2].args).toEqual({ defaultPath: 'son.mp3', filters });
    await expect(dialog.open({ filters })).resolves.toBeNull();
    await expect(autostart.isEnabled()).resolves.toBe(true);
    await autostart.enable();
    await autostart.disable();
    expect(calls.slice(4).map((c) => c.command)).toEqual(['autostart:is_enabled', 'autostart:enable', 'autostart:disable']);
  });
});
