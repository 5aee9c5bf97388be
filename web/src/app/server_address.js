// Whether a stored server address can be used for sync: https anywhere, plain http only on this
// machine's loopback host.

/** @param {string} address */
export function isLoopbackUrl(address) {
  let host;
  try {
    host = new URL(address).hostname.toLowerCase();
  } catch {
    return false;
  }
  return host === 'localhost' || host === '::1' || host === '[::1]' || /^127\.\d+\.\d+\.\d+$/.test(host);
}

/** @param {unknown} address */
export function isUsableServerUrl(address) {
  if (typeof address !== 'string' || address === '') return false;
  let protocol;
  try {
    protocol = new URL(address).protocol;
  } catch {
    return false;
  }
  if (protocol === 'https:') return true;
  return protocol === 'http:' && isLoopbackUrl(address);
}
