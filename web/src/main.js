// Placeholder start-up: says whether the page runs inside the desktop shell.

const statusLine = document.getElementById('shell-status');

async function describeShell() {
  // Until the real page uses them, the placeholder loads every shell module, so that each is
  // built into its own chunk and carried in the asset table.
  const [core, app] = await Promise.all([
    import('./shell/core.js'),
    import('./shell/app.js'),
    import('./shell/event.js'),
    import('./shell/opener.js'),
    import('./shell/process.js'),
  ]);
  if (!core.isInsideShell()) return 'not inside the shell';
  return `inside the shell, version ${await app.getVersion()}`;
}

describeShell().then(
  (text) => {
    statusLine.textContent = text;
  },
  (error) => {
    statusLine.textContent = `shell error: ${error}`;
  },
);
