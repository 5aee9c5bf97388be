import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as domainTexts from '../../../web/src/domain_texts.js';

// These values are part of every envelope and derived id ever made: they may never change.
test('the domain texts keep their values', () => {
  assert.deepEqual(
    { ...domainTexts },
    {
      NOTE_BODY_DOMAIN: 'tarnwick.note-body.v1:',
      ATTACHMENT_DOMAIN: 'tarnwick.image-attachment.v1:',
      PURGE_PROOF_DOMAIN: 'tarnwick.purge-proof.v1:',
      CONFLICT_COPY_DOMAIN: 'tarnwick.conflict-copy.v1:',
      SNAPSHOT_MARKER: 'tarnwick.local-snapshot.v1',
      RELAY_KEY_LABEL: 'tarnwick.relay-file-key.v1',
      RELAY_PART_DOMAIN: 'tarnwick.relay-part.v1',
      RELAY_METADATA_PART: 'metadata',
    },
  );
});

test('every domain text is printable ASCII, and none begins another', () => {
  const texts = Object.values(domainTexts);
  for (const text of texts) assert.match(text, /^[\x21-\x7e]+$/);
  for (const a of texts) {
    for (const b of texts) if (a !== b) assert.equal(b.startsWith(a), false, `${a} begins ${b}`);
  }
});

test('the relay labels have the lengths every client of a vault derives with', () => {
  assert.equal(domainTexts.RELAY_KEY_LABEL.length, 26);
  assert.equal(domainTexts.RELAY_PART_DOMAIN.length, 22);
  assert.match(domainTexts.RELAY_METADATA_PART, /^[a-z]{8}$/);
});
