// Shared pieces of the pairing tests: an error matcher and a valid configuration.

import { PairingError } from '../../../web/src/pairing/pairing_config.js';

/** Matches a PairingError of `code` (and `message`, when given). */
export function pairingFailure(code, message) {
  return (error) =>
    error instanceof PairingError &&
    error.code === code &&
    (message === undefined || error.message === message);
}

export const SERVER = 'https://sync.example';

export const CONFIG = Object.freeze({
  serverUrl: SERVER,
  serverToken: 'token-0123456789-abcdefghijklmnopqrstuv',
  vaultKey: 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
});
