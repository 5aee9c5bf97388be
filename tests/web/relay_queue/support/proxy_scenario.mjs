// Run inside a private network namespace with only loopback up, so nothing can leave the
// machine: two uploads through a core host whose environment names a proxy stub, one to the
// loopback relay and one to a remote name. Prints what each ended as and what the proxy saw,
// as one JSON line.

import { startProxyStub } from '../../../server/proxy_stub.mjs';
import { startTestServer } from '../../../server/test_server.mjs';
import { startCoreHost } from '../../store/support/core_host.mjs';
import { T, V, mediaDir, until, uploadRequest, writeChunks } from './queue_fixtures.mjs';

const relay = await startTestServer({ tokens: [T] });
const proxy = await startProxyStub();
const host = await startCoreHost({
  env: { http_proxy: proxy.url, https_proxy: proxy.url, all_proxy: '', no_proxy: '' },
});

async function upload(destination) {
  const id = crypto.randomUUID();
  const handles = await writeChunks(mediaDir(host), 10);
  await host.invoke('native_upload_set_scope', { request: { destination, vaultId: V } });
  await host.invoke('native_upload_enqueue', {
    request: uploadRequest(id, handles, 10, destination),
  });
  const item = await until(async () => {
    const found = (await host.invoke('native_upload_list')).find((entry) => entry.id === id);
    return ['uploaded', 'waiting_network', 'blocked'].includes(found?.state) ? found : undefined;
  });
  return { state: item.state, lastError: item.lastError ?? null };
}

const loopback = await upload(`${relay.url}/api/transfers`);
const afterLoopback = [...proxy.log];
const remote = await upload('https://relay.test/api/transfers');
await host.close();
await relay.close();
await proxy.close();
process.stdout.write(`${JSON.stringify({ loopback, afterLoopback, remote, proxyLog: proxy.log })}\n`);
