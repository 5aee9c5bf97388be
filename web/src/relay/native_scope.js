// The relay scope the native queues work in ({destination, vaultId}), and the chain that applies
// it to one queue: set-scope calls run one after another, an unchanged scope costs no native
// call, and after a failed one every user of the chain fails with that error until one succeeds.

import { vaultIdForKey } from '../vault/vault_key.js';
import { transferBaseUrl } from './transfer_client.js';

/**
 * @typedef {{destination: string | null, vaultId: string | null}} NativeScope
 */

/**
 * The scope of the settings; both null without a full configuration.
 * @param {any} settings {serverUrl, serverToken, vaultKey}
 * @returns {Promise<NativeScope>}
 */
export async function nativeTransferScope(settings) {
  if (!settings?.serverUrl || !settings.serverToken || !settings.vaultKey) {
    return { destination: null, vaultId: null };
  }
  return {
    destination: transferBaseUrl(settings),
    vaultId: await vaultIdForKey(settings.vaultKey),
  };
}

/** @param {NativeScope} scope */
export const scopeText = (scope) =>
  JSON.stringify({ destination: scope.destination, vaultId: scope.vaultId });

/** The id and scope that name a record to its queue. */
export const transferRef = (record) => ({
  id: record.id,
  destination: record.destination,
  vaultId: record.vaultId,
});

/** Strict equality of both fields; a missing object never has the same scope. */
export function sameScope(a, b) {
  return (
    a !== null &&
    b !== null &&
    typeof a === 'object' &&
    typeof b === 'object' &&
    a.destination === b.destination &&
    a.vaultId === b.vaultId
  );
}

/**
 * @param {(command: string, request?: unknown) => Promise<any>} call
 * @param {string} command the queue's set-scope command
 */
export function createScopeChain(call, command) {
  /** @type {Promise<unknown>} */
  let chain = Promise.resolve();
  /** @type {string | null} */
  let applied = null;

  /** @param {any} settings */
  function setScope(settings) {
    const run = chain
      .catch(() => {})
      .then(async () => {
        const scope = await nativeTransferScope(settings);
        const text = scopeText(scope);
        if (text !== applied) {
          await call(command, scope);
          applied = text;
        }
        return scope;
      });
    run.catch(() => {});
    chain = run;
    return run;
  }

  /**
   * The settings' scope, read between two waits for the chain (so no step works with a scope
   * about to change), applied first when none was yet; `applied` tells whether the queue holds it.
   * @param {any} settings
   */
  async function current(settings) {
    await chain;
    const scope = await nativeTransferScope(settings);
    await chain;
    if (applied === null) {
      await setScope(settings);
      await chain;
    }
    return { scope, applied: scopeText(scope) === applied };
  }

  return {
    setScope,
    current,
    /** Settles with the last set-scope call: rejects while that one failed. */
    settled: () => chain.then(() => {}),
    /** The JSON text of the last scope the queue accepted; null before the first. */
    get applied() {
      return applied;
    },
  };
}
