// The browser edition's service worker: registered outside the shell, removed on the development
// origin (a stale worker there would serve old builds), never touched inside the shell.

import { DEVELOPMENT_HOSTS, DEVELOPMENT_PORT, SERVICE_WORKER_URL } from './constants.js';

/** @param {{hostname: string, port: string}} location */
export function isDevelopmentOrigin(location) {
  return DEVELOPMENT_HOSTS.includes(location.hostname) && location.port === DEVELOPMENT_PORT;
}

/**
 * @param {{insideShell: boolean, navigator: Navigator, location: Location, console: Console}} options
 */
export function manageServiceWorker({ insideShell, navigator, location, console }) {
  const container = navigator.serviceWorker;
  if (insideShell || !container) return;
  if (isDevelopmentOrigin(location)) {
    container
      .getRegistrations()
      .then((registrations) => Promise.all(registrations.map((registration) => registration.unregister())))
      .catch(() => {});
    return;
  }
  container.register(SERVICE_WORKER_URL).catch((error) => console.warn('Service worker', error));
}
