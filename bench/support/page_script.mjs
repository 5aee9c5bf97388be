// A benchmark's page side for the desktop app's web view: the modules bundled into one script
// for WebDriver's asynchronous execute, whose answer is what `call` resolves to ({error} when it
// fails). `call` is an expression over the bundle's exports (`bench`) and `arguments`.
import { build } from '../../web/node_modules/esbuild/lib/main.js';

/** @param {import('esbuild').BuildOptions} options what to bundle (entryPoints or stdin) */
export async function pageScript(options, call) {
  const bundled = await build({
    bundle: true,
    format: 'iife',
    globalName: 'bench',
    write: false,
    ...options,
  });
  return `${bundled.outputFiles[0].text}
    const done = arguments[arguments.length - 1];
    Promise.resolve()
      .then(() => ${call})
      .then(done, (error) => done({ error: String(error) }));`;
}
