// Global shortcuts as the application root drives them: one registrar for the page's life, over the desktop
// shell's global-shortcut plugin (outside the shell both operations do nothing).
import { isShell } from '../platform/core';
import * as globalShortcut from '../platform/globalShortcut';
import { createShortcutRegistrar } from '../services/shortcuts/shortcuts';
import type { Sound } from '../types';

const registrar = createShortcutRegistrar<Sound>(() => (isShell() ? globalShortcut : null));

export const registerShortcuts = registrar.register;
export const clearShortcuts = registrar.clear;
