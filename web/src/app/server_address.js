// The sync server's address, one rule for every request that goes there (sync, images, purge,
// settings): the stored text trimmed and without trailing "/", and usable only as https anywhere
// or plain http on this machine's loopback host, since every request carries the bearer token.

/**
 * The stored address as every request uses it: trimmed, every trailing "/" removed; anything
 * that is not text is the empty address.
 * @param {unknown} stored
 * @returns {string}
 */
export function storedServerAddress(stored) {
  return (typeof stored === 'string' ? stored : '').trim().replace(/\/+$/, '');
}

/**
 * Whether a URL's host name (as URL parses it: lower case, IPv6 in brackets) is this machine.
 * @param {string} hostname
 */
export function isLoopbackHost(hostname) {
  const host = hostname.toLowerCase();
  return host === 'localhost' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** @param {string} address */
export function isLoopbackUrl(address) {
  try {
    return isLoopbackHost(new URL(address).hostname);
  } catch {
    return false;
  }
}

/** @param {unknown} address */
export function isUsableServerUrl(address) {
  if (typeof address !== 'string' || address === '') return false;
  let parsed;
  try {
    parsed = new URL(address);
  } catch {
    return false;
  }
  if (parsed.protocol === 'https:') return true;
  return parsed.protocol === 'http:' && isLoopbackHost(parsed.hostname);
}
