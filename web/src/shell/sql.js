// The shell's SQL plugin as the page calls it. Loaded on first use: the store imports this module
// when it first opens the database, and every call goes over the command channel of ./core.js.
//
//   plugin:sql|load    {db}                 -> db, once its migrations (first load only) have run
//   plugin:sql|select  {db, query, values}  -> rows, objects keyed by column name or alias
//   plugin:sql|execute {db, query, values}  -> {rowsAffected, lastInsertId}
//   plugin:sql|close   {db}                 -> true when the database was open
//
// db is "sqlite:<file name>" in the application data folder. query is one SQL statement (a
// second one, or anything but blanks after its semicolon, is refused) with the parameters $1 to
// $n, or ?; values is an array of null, booleans (stored as 1 and 0), numbers and strings, bound
// and never spliced into the text. Answers carry SQLite's values: integers and reals as numbers,
// text as strings, null, blobs as arrays of byte values. A failure rejects with the plugin's
// text: SQLite's message and its result-code name, e.g. "database is locked (SQLITE_BUSY)".

import { invoke } from './core.js';

/** @typedef {null | boolean | number | string} SqlValue */
/** @typedef {{rowsAffected: number, lastInsertId: number}} ExecuteResult */

export class Database {
  /** @param {string} url the database URL the plugin answered for */
  constructor(url) {
    this.url = url;
  }

  /**
   * Opens the database; the first load in the life of the process also migrates it.
   * @param {string} url
   * @returns {Promise<Database>}
   */
  static async load(url) {
    return new Database(await invoke('plugin:sql|load', { db: url }));
  }

  /**
   * @param {string} query
   * @param {SqlValue[]} [values]
   * @returns {Promise<Record<string, unknown>[]>}
   */
  select(query, values = []) {
    return invoke('plugin:sql|select', { db: this.url, query, values });
  }

  /**
   * @param {string} query
   * @param {SqlValue[]} [values]
   * @returns {Promise<ExecuteResult>}
   */
  execute(query, values = []) {
    return invoke('plugin:sql|execute', { db: this.url, query, values });
  }

  /** @returns {Promise<boolean>} */
  close() {
    return invoke('plugin:sql|close', { db: this.url });
  }
}

export default Database;
