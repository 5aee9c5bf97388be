// Opening the relay dialog and drawing its 80 cards with 1,000 transfer records stored, against
// the same with 80 stored: the list's cost should follow what is shown, not what is stored.
// The dialog runs over the real page skeleton in happy-dom with an in-memory store; each round
// opens a fresh page of each size (alternating), reloads the records, opens the dialog and draws,
// and keeps the best of six draws.
// Goal: within 1.5 x (min and median of the paired ratios).
//
//   node bench/relay_dialog/list_bench.mjs [rounds]

import { performance } from 'node:perf_hooks';

import { vaultIdForKey } from '../../web/src/vault/vault_key.js';
import { openUtility, transferRecord } from '../../tests/web/utility/support/utility_fixture.mjs';

const ROUNDS = Number(process.argv[2] ?? 15);
const KEY = 'twk1.AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8';
const CONFIG = { serverUrl: 'http://127.0.0.1:9', serverToken: 'token', vaultKey: KEY };
const GOAL = 1.5;

const space = {
  vaultId: await vaultIdForKey(KEY),
  destination: 'http://127.0.0.1:9/api/transfers',
};
const stored = (count) =>
  Array.from({ length: count }, (_, index) =>
    transferRecord(
      space,
      index % 7 === 0 ? { downloadState: 'ready', downloadOutputHandle: 'h' } : {},
    ),
  );
const many = stored(1000);
const few = many.slice(0, 80);

// One page per size and round: the first opening, then the best of five more refreshes and draws
// (garbage collection of the other pages makes single readings noisy).
async function measure(records) {
  const app = openUtility({ records, config: CONFIG, insideShell: false });
  try {
    await app.ctx.initialize();
    const draw = async () => {
      const started = performance.now();
      await app.ctx.refresh.refreshLocalState();
      app.ctx.showUtilityView('transfer');
      if (!app.ctx.el.dialog.open) app.ctx.el.dialog.showModal();
      const elapsed = performance.now() - started;
      const shown = app.$$('article.transfer-card').length;
      if (shown !== 80) throw new Error(`drew ${shown} cards`);
      return elapsed;
    };
    let best = await draw();
    for (let i = 0; i < 5; i += 1) best = Math.min(best, await draw());
    return best;
  } finally {
    await app.close();
  }
}

// Warm both paths once.
await measure(few);
await measure(many);

const ratios = [];
const times = { few: [], many: [] };
for (let round = 0; round < ROUNDS; round += 1) {
  const order = round % 2 === 0 ? ['few', 'many'] : ['many', 'few'];
  const round_ = {};
  for (const name of order) round_[name] = await measure(name === 'few' ? few : many);
  times.few.push(round_.few);
  times.many.push(round_.many);
  ratios.push(round_.many / round_.few);
}
const sorted = (values) => [...values].sort((a, b) => a - b);
const median = (values) => sorted(values)[Math.floor(values.length / 2)];
const min = (values) => sorted(values)[0];
const ms = (value) => `${value.toFixed(2)} ms`;
console.log(`80 stored:    min ${ms(min(times.few))}, median ${ms(median(times.few))}`);
console.log(`1,000 stored: min ${ms(min(times.many))}, median ${ms(median(times.many))}`);
console.log(
  `ratio:        min ${min(ratios).toFixed(2)} x, median ${median(ratios).toFixed(2)} x (goal ${GOAL} x)`,
);
console.log(median(ratios) <= GOAL ? 'goal met' : 'goal missed');
