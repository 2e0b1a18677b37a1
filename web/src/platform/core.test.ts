import { afterEach, describe, expect, it, vi } from 'vitest';
import { invoke, isShell, listen } from './core';

describe('platform bridge wrapper', () => {
  afterEach(() => {
    delete window.__QB__;
  });

  it('rejects outside the shell and listens to nothing', async () => {
    expect(isShell()).toBe(false);
    await expect(invoke('stop_all')).rejects.toBeTypeOf('string');
    const unlisten = await listen('remote-command', () => {});
    expect(() => unlisten()).not.toThrow();
  });

  it('forwards calls and unlistens by id', async () => {
    const unlisten = vi.fn();
    window.__QB__ = {
      invoke: vi.fn(async (cmd: string, args?: Record<string, unknown>) => ({ cmd, args })),
      listen: vi.fn(async () => 7),
      unlisten,
    };
    expect(isShell()).toBe(true);
    await expect(invoke('stop_sound', { soundId: 3 })).resolves.toEqual({ cmd: 'stop_sound', args: { soundId: 3 } });
    const off = await listen('remote-command', () => {});
    off();
    expect(unlisten).toHaveBeenCalledWith('remote-command', 7);
  });
});
