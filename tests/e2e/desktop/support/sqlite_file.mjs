// Reads, writes and locks the app's database file from outside the app (python3's sqlite3).
import { execFile, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const tool = join(dirname(fileURLToPath(import.meta.url)), 'sqlite_file.py');

/** The database file in an app data folder. */
export const databaseFile = (dataDir) => join(dataDir, 'tarnwick-client.db');

/** Runs an SQL script (several statements) on `file`, creating it when missing. */
export async function runScript(file, sql) {
  const child = spawn('python3', [tool, 'script', file], { stdio: ['pipe', 'ignore', 'pipe'] });
  const done = new Promise((resolve, reject) => {
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('close', (code) => (code === 0 ? resolve() : reject(new Error(stderr))));
  });
  child.stdin.end(sql);
  await done;
}

/** The rows of `query` as arrays of values; blobs come back as lower-case hex. */
export async function readRows(file, query) {
  const { stdout } = await run('python3', [tool, 'rows', file, query]);
  return JSON.parse(stdout);
}

/** Another process takes an exclusive lock on `file` and keeps it until `release`. */
export async function holdExclusiveLock(file) {
  const child = spawn('python3', [tool, 'hold', file], { stdio: ['pipe', 'pipe', 'pipe'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (stdout.includes('held')) resolve();
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('exit', (code) => reject(new Error(`the lock holder exited ${code}: ${stderr}`)));
  });
  return {
    async release() {
      if (child.exitCode === null) child.stdin.end();
      await exited;
    },
  };
}
