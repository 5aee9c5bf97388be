// The names other parts of the program call these functions by are the same functions.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { IDBFactory } from '../../../web/node_modules/fake-indexeddb/build/esm/index.js';

import * as database from '../../../web/src/relay/transfer_database.js';
import * as files from '../../../web/src/relay/transfer_files.js';
import * as shape from '../../../web/src/relay/relay_shape.js';
import * as staging from '../../../web/src/relay/staging.js';
import * as client from '../../../web/src/relay/transfer_client.js';
import { createIdbTransferStore } from '../../../web/src/relay/transfer_store.js';

test('each other name is the function itself', () => {
  const pairs = [
    [client.transferDestination, client.transferBaseUrl],
    [client.transfersUrl, client.transferBaseUrl],
    [client.requestProcessingControl, client.controlRecordingProcessing],
    [client.sendProcessingControl, client.controlRecordingProcessing],
    [client.estimateServerTime, client.estimateServerNow],
    [client.serverAdjustedNow, client.estimateServerNow],
    [files.nativeFileSource, files.nativeTransferSource],
    [files.browserFileSource, files.blobTransferSource],
    [files.fileSource, files.blobTransferSource],
    [files.createDownloadWriter, files.createDownloadSink],
    [shape.assertTransferId, shape.checkTransferId],
    [shape.checkTransferFolderMetadata, shape.checkFolderMetadata],
    [staging.stageRelayFile, staging.stageTransfer],
    [database.openTransferIdb, database.openTransferDatabase],
  ];
  for (const [other, itself] of pairs) {
    assert.equal(typeof itself, 'function');
    assert.equal(other, itself);
  }
  assert.equal(typeof database.runStoreRequest, 'function');
  assert.equal(shape.RELAY_CHUNK_SIZE, 8_388_608);
  const store = createIdbTransferStore({
    database: database.createTransferDatabase(() => new IDBFactory()),
  });
  assert.equal(store.stageTransferChunk, store.putTransferChunk);
});
