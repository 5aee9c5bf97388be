// The error classes of the sync. Callers tell them apart by `name` (and `code` where one is
// given); SyncEncryptionError is the vault's own class, re-exported so that sync callers find
// every class in one place. No error of the sync changes the outbox or the cursor by itself.

export { SyncEncryptionError } from '../vault/sync_encryption_error.js';

/** Messages of the sync's own failures. */
export const SYNC_MESSAGES = Object.freeze({
  noServerUrl: '尚未设置云端同步地址',
  noVaultKey: '尚未设置端到端加密密钥',
  insecureServerUrl: '云端同步需要 HTTPS（本机测试除外）',
  timeout: '同步请求超时，本地修改和待同步队列已保留，请稍后重试',
  bodyTooLarge: '这篇笔记的正文过长，超过现有同步服务的单篇容量，请拆分笔记',
  batchTooLarge: '这篇笔记超过单次同步请求容量，本地待同步内容已保留',
  localCommit: '本地笔记正在变化，同步确认已暂缓；正文、待同步队列和游标均已保留',
  bodyNotText: '笔记正文必须是字符串',
  purgeReceiptMissing: '彻底删除回执缺失，未清理本地笔记',
  purgeReceiptInvalid: '彻底删除回执无法校验，未清理本地笔记',
  purgeProofUnverifiable: '彻底删除授权凭证无法校验，未清理本地笔记',
  purgeProofMismatch: '彻底删除授权与回执不一致，未清理本地笔记',
  vaultKeyMismatch: '端到端加密密钥与同步服务记录的保险库不一致，请检查密钥',
  remoteTimeInvalid: '云端笔记的时间无法识别，未写入本地笔记',
  replyMalformed: '同步服务的回复格式不正确，本地修改和待同步队列已保留',
});

/** No server address (inside the shell), no vault key, or an address the sync must not use. */
export class SyncConfigurationError extends Error {
  /**
   * @param {string} message
   * @param {string} [code]
   */
  constructor(message, code) {
    super(message);
    this.name = 'SyncConfigurationError';
    if (code !== undefined) this.code = code;
  }
}

/** No complete reply within the request's time. */
export class SyncTimeoutError extends Error {
  constructor() {
    super(SYNC_MESSAGES.timeout);
    this.name = 'SyncTimeoutError';
    this.code = 'sync_timeout';
  }
}

/** A sealed body, or a whole batch, that cannot fit the server's limits. */
export class SyncPayloadError extends Error {
  /** @param {string} message */
  constructor(message) {
    super(message);
    this.name = 'SyncPayloadError';
    this.code = 'payload_too_large';
  }
}

/** A reply the device cannot read as the protocol says, e.g. a conflict without its operation. */
export class SyncReplyError extends Error {
  constructor() {
    super(SYNC_MESSAGES.replyMalformed);
    this.name = 'SyncReplyError';
    this.code = 'invalid_sync_reply';
  }
}

/** Applying a reply lost its compare-and-swap races; nothing of the failing note was written. */
export class SyncLocalCommitError extends Error {
  /** @param {'sync_local_conflict' | 'sync_atomic_adapter_required'} [code] */
  constructor(code = 'sync_local_conflict') {
    super(SYNC_MESSAGES.localCommit);
    this.name = 'SyncLocalCommitError';
    this.code = code;
  }
}
