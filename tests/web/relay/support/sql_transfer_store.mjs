// The SQL back end of the transfer store over a fresh native core, as the page builds it: the
// SQL through the shell's own module (which finds the channel in the bridge global), the native
// commands through callNative.

import { createCallNative } from '../../../../web/src/native/call_native.js';
import { createSqlTransferStore } from '../../../../web/src/relay/transfer_store.js';
import { createShellSqlDatabase } from '../../../../web/src/store/sql_plugin.js';
import { startCoreHost } from '../../store/support/core_host.mjs';
import { withNativeFiles } from './native_files.mjs';

export async function openSqlTransferStore() {
  const host = await startCoreHost();
  const channel = await withNativeFiles(host);
  globalThis.__TARNWICK_SHELL__ = { invoke: channel.invoke };
  const store = createSqlTransferStore({
    database: createShellSqlDatabase(),
    callNative: createCallNative(() => ({ invoke: channel.invoke })),
  });
  const sql = (query, values = []) =>
    channel.invoke('plugin:sql|execute', { db: 'sqlite:tarnwick-client.db', query, values });
  return {
    kind: 'sql',
    store,
    host,
    channel,
    nativeFiles: channel,
    sql,
    close: async () => {
      delete globalThis.__TARNWICK_SHELL__;
      await host.close();
    },
  };
}
