import { describe, expect, it, vi } from 'vitest';
import { TransportError } from '../platform/http';
import { audioHint, describeError } from './errors';

const EXCLUSIVE =
  'Ce périphérique audio est déjà utilisé exclusivement par une autre application. Fermez les autres logiciels ' +
  'audio ou désactivez leur mode exclusif, puis réessayez.';
const MISSING = 'Un périphérique audio sélectionné n’est plus disponible. Ouvrez Paramètres > Audio et choisissez-le à nouveau.';
const NO_OUTPUT = 'Aucune sortie audio n’est configurée. Ouvrez Paramètres > Audio.';
const UNDECODABLE = 'Ce fichier audio ne peut pas être décodé. Convertissez-le en MP3 ou découpez-le lors de l’import.';
const OFFLINE = 'Le serveur est injoignable. Vérifiez Internet puis réessayez.';

describe('audioHint', () => {
  it.each([
    ['Stream failed: 0x8889000A', EXCLUSIVE],
    ['DEVICE_IN_USE', EXCLUSIVE],
    ['Périphérique de sortie introuvable', MISSING],
    ['Périphérique audio sélectionné indisponible', MISSING],
    ['Périphérique audio par défaut introuvable', MISSING],
    ['Aucune sortie audio configurée', NO_OUTPUT],
    ['Audio: Unrecognized FORMAT', UNDECODABLE],
    ['audio decoder error', UNDECODABLE],
    ['Impossible de décoder le fichier audio', UNDECODABLE],
    ['NetworkError when attempting to fetch resource.', OFFLINE],
    ['Failed to fetch', OFFLINE],
    ['La requête a échoué.', OFFLINE],
    // "audio" alone, or "format" without "audio", is not a decoding problem.
    ['Format de date inconnu', 'Format de date inconnu'],
    ['Empreinte du fichier AUDIO invalide', 'Empreinte du fichier AUDIO invalide'],
    ['Périphérique prêt', 'Périphérique prêt'],
  ])('%s', (message, expected) => {
    expect(audioHint(message)).toBe(expected);
  });
});

describe('describeError', () => {
  class Custom extends Error {}
  it.each<[string, unknown, string]>([
    ['native text gets its hint', 'Périphérique de sortie introuvable', MISSING],
    ['native text with no hint comes back in its own case', 'Le Moteur Audio n’a pas répondu', 'Le Moteur Audio n’a pas répondu'],
    ['blank text gives the fallback', '   \n', 'repli'],
    ['empty text gives the fallback', '', 'repli'],
    ['exception message gets its hint', new TypeError('Failed to fetch'), OFFLINE],
    ['exception subclass message', new Custom('Cassé'), 'Cassé'],
    ['exception with blank message', new Error('  '), 'repli'],
    ['ApiError skips hints', { message: 'La requête a échoué.', status: 0 }, 'La requête a échoué.'],
    ['record with empty message', { message: '', status: 500 }, 'repli'],
    ['record with a non-text message', { message: 42 }, 'repli'],
    ['null', null, 'repli'],
    ['undefined', undefined, 'repli'],
    ['number', 404, 'repli'],
  ])('%s', (_label, error, expected) => {
    expect(describeError(error, 'repli')).toBe(expected);
  });

  // Transport failures of the native side are English text about hosts and sockets: the member never reads it,
  // the log keeps it. The HTTP facility getting no answer from a site is the table's unreachable server (an update
  // check of a site out of reach); the downloader's texts give the action's fallback unless the table knows them.
  const UNREACHABLE = 'Le serveur est injoignable. Vérifiez Internet puis réessayez.';
  const FALLBACK = 'Impossible de vérifier les mises à jour.';
  it.each<[string, unknown, string]>([
    ['the HTTP facility: no such host', new TransportError('Could not resolve host: www.quillbarrow.fr'), UNREACHABLE],
    ['the HTTP facility: refused', new TransportError("Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"), UNREACHABLE],
    ['a download that could not be sent', 'error sending request for url (https://www.quillbarrow.fr/updates/latest.json)', FALLBACK],
    ['a body cut short', 'request or response body error', FALLBACK],
    ['a bad redirect', 'error following redirect for url (https://www.quillbarrow.fr/x)', FALLBACK],
    ['a status refused by the downloader', 'HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:8080/api/x)', FALLBACK],
    ['a download the table knows', 'error sending request for url (http://127.0.0.1:8080/api/x): network unreachable', UNREACHABLE],
  ])('a transport failure of %s shows no transport text and is logged', (_label, error, expected) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(describeError(error, FALLBACK)).toBe(expected);
    const raw = error instanceof Error ? error.message : (error as string);
    expect(warn).toHaveBeenCalledWith(expect.stringContaining(raw));
    warn.mockRestore();
  });
});
