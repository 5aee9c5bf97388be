// The store's view of the shell's SQL plugin: one database URL, its load (which runs the
// migrations) and its select and execute commands. The plugin's page module is imported at the
// first load, not with the store.

export const LOCAL_DATABASE_URL = 'sqlite:tarnwick-client.db';

/**
 * @param {string} [url]
 * @returns {import('./sql_store.js').SqlDatabase}
 */
export function createShellSqlDatabase(url = LOCAL_DATABASE_URL) {
  /** @type {import('../shell/sql.js').Database | null} */
  let database = null;
  const opened = () => {
    if (database === null) throw new Error(`${url} is not loaded`);
    return database;
  };
  return {
    async load() {
      const { Database } = await import('../shell/sql.js');
      database = await Database.load(url);
    },
    select: (query, values = []) => opened().select(query, values),
    execute: async (query, values = []) => (await opened().execute(query, values)).rowsAffected,
  };
}
