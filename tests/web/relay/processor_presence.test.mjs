import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  isLocalOnlyRecord,
  validateProcessorPresence,
} from '../../../web/src/relay/processor_presence.js';

const online = {
  version: 1,
  hostKind: 'mac-mini',
  state: 'online',
  lastSeenAt: 1000,
  leaseUntil: 91_000,
};
const unknown = {
  version: 1,
  hostKind: 'mac-mini',
  state: 'unknown',
  lastSeenAt: null,
  leaseUntil: null,
};

test('presence reports that agree with the lease pass, as a fresh copy without extra keys', () => {
  for (const report of [online, unknown, { ...online, state: 'offline' }]) {
    const checked = validateProcessorPresence({ ...report, extra: 'dropped', note: { x: 1 } });
    assert.deepEqual(checked, report);
  }
  const largest = 8_640_000_000_000_000;
  assert.deepEqual(
    validateProcessorPresence({ ...online, lastSeenAt: largest - 90_000, leaseUntil: largest })
      ?.leaseUntil,
    largest,
  );
});

test('presence reports that break a rule count as none', () => {
  const { lastSeenAt: _a, leaseUntil: _b, ...unknownWithoutTimes } = unknown;
  const cases = [
    null,
    undefined,
    'online',
    unknownWithoutTimes,
    { ...unknown, lastSeenAt: 5, leaseUntil: 90_005 },
    { ...online, leaseUntil: 91_001 },
    { ...online, lastSeenAt: 0, leaseUntil: 90_000 },
    { ...online, lastSeenAt: '1000' },
    { ...online, lastSeenAt: 1000.5, leaseUntil: 91_000.5 },
    { ...online, state: 'offline', leaseUntil: 90_999 },
    { ...online, version: 2 },
    { ...online, version: '1' },
    { ...online, hostKind: 'MAC-MINI' },
    { ...online, state: 'busy' },
    { ...online, lastSeenAt: 8_640_000_000_000_000 - 89_999, leaseUntil: 8_640_000_000_000_001 },
  ];
  for (const report of cases)
    assert.equal(validateProcessorPresence(report), null, JSON.stringify(report));
});

test('a local-only record has never reached the relay', () => {
  const cases = [
    [{ localState: 'staging' }, true],
    [{ localState: 'draft', remoteInitializationAttempted: false }, true],
    [{ localState: 'preparing', remoteInitializationAttempted: false }, true],
    [{ localState: 'preparing' }, false],
    [{ localState: 'staging', remoteInitializationAttempted: true }, false],
    [{ localState: 'staging', encryptedMetadata: 'twtm1.x.y' }, false],
    [{ localState: 'staging', uploadLoaded: 0, uploadedChunks: [] }, true],
    [{ localState: 'staging', uploadedChunks: [0] }, false],
    [{ localState: 'staging', remoteId: null }, false],
    [{ localState: 'pending' }, false],
    [{ localState: 'cancelled', localDeleteOriginalState: 'capturing' }, true],
  ];
  for (const [record, expected] of cases)
    assert.equal(isLocalOnlyRecord(record), expected, JSON.stringify(record));
});
