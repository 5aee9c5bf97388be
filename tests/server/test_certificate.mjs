// A P-256 certificate for 127.0.0.1, made for one test run with the openssl command: the pairing
// server speaks https only, even on loopback, and trust is given to this certificate alone.

import { execFile } from 'node:child_process';
import { mkdtemp, readFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

/**
 * @param {string} [directory] where key.pem and cert.pem are written; a new temporary folder by default
 * @returns {Promise<{keyPath: string, certPath: string, key: Buffer, cert: Buffer}>}
 */
export async function makeTestCertificate(directory) {
  const folder = directory ?? (await mkdtemp(join(tmpdir(), 'tarnwick-cert-')));
  const keyPath = join(folder, 'key.pem');
  const certPath = join(folder, 'cert.pem');
  await run('openssl', [
    'req',
    '-x509',
    '-newkey',
    'ec',
    '-pkeyopt',
    'ec_paramgen_curve:prime256v1',
    '-nodes',
    '-keyout',
    keyPath,
    '-out',
    certPath,
    '-days',
    '2',
    '-subj',
    '/CN=127.0.0.1',
    '-addext',
    'subjectAltName=IP:127.0.0.1',
  ]);
  return { keyPath, certPath, key: await readFile(keyPath), cert: await readFile(certPath) };
}
