// The error of the permanent-delete client. Its message always comes from this table, never from
// the server: a server's refusal only picks one of these codes.

/** Messages of the permanent-delete codes. */
export const PURGE_MESSAGES = Object.freeze({
  purge_unsupported: '同步服务尚不支持彻底删除，请先升级服务；笔记未删除',
  purge_changed: '所选笔记已变化或被恢复，未执行这批彻底删除，请刷新后重新选择',
  purge_pending_sync: '所选笔记还没有完成同步，请同步后再彻底删除',
  purge_not_configured: '请先配置同步，再彻底删除笔记',
  purge_scope_changed: '同步连接配置已变化，删除回执未写入其他空间',
  purge_invalid_response: '删除回执无法校验，稍后同步确认；没有按错误回执清理本机',
  purge_failed: '彻底删除未完成，原数据仍保留，请稍后重试',
  purge_timeout: '删除响应超时，请同步确认状态后重试，不要重新创建同编号笔记',
  purge_unauthorized: '同步登录已失效，请检查连接配置后重试；未按此响应清理本机笔记',
  purge_forbidden: '同步服务拒绝删除权限，请检查连接配置；未按此响应清理本机笔记',
  purge_rate_limited: '同步服务暂时限流，请稍后重试；未按此响应清理本机笔记',
  purge_service_unavailable: '同步服务暂时不可用，请稍后重试；未按此响应清理本机笔记',
  purge_network: '暂时连接不到同步服务，请检查网络后重试；未按此响应清理本机笔记',
});

/** @param {unknown} code */
export const isPurgeCode = (code) => typeof code === 'string' && Object.hasOwn(PURGE_MESSAGES, code);

export class NotePurgeError extends Error {
  /** @param {string} code one of PURGE_MESSAGES (another code gets the message of "purge_failed") */
  constructor(code) {
    super(isPurgeCode(code) ? PURGE_MESSAGES[code] : PURGE_MESSAGES.purge_failed);
    this.name = 'NotePurgeError';
    this.code = code;
  }
}
