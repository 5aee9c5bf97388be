import assert from 'node:assert/strict';

import { FolderTransferError } from '../../../../web/src/folder_transfer/folder_rules.js';

/** An assert.throws / rejects check for a FolderTransferError with this code (and message). */
export const failsWith = (code, message) => (error) => {
  assert.ok(error instanceof FolderTransferError, `${error?.name}: ${error?.message}`);
  assert.equal(error.name, 'FolderTransferError');
  assert.equal(error.code, code);
  if (message !== undefined) assert.equal(error.message, message);
  return true;
};
