// The stand-ins never report an outcome that did not happen.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { imageSaveErrorText } from '../../../web/src/image_import/viewer_texts.js';
import { createImageSaver } from '../../../web/src/placeholders/index.js';

test('the image saver stand-in fails a save with the viewer\'s general text, never a cancel', async () => {
  const saver = createImageSaver({ native: true, nativeCall: async () => null });
  const error = await saver.save({ id: 'x' }, { signal: new AbortController().signal }).then(
    (result) => assert.fail(`a save answered ${JSON.stringify(result)}`),
    (failure) => failure,
  );
  assert.equal(imageSaveErrorText(error), '图片尚未保存，请检查剩余空间和系统权限后重试；原图仍保留。');
  assert.equal(saver.hasPendingCleanup(), false);
});
