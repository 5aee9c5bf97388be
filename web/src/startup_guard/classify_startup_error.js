// Turns a start-up failure into a short diagnostic code and a plain reason for the panel. Only
// the error's name and the start of its message are read; the message itself is never shown.

// Longer messages are cut here before matching, so a huge error text costs nothing.
const MESSAGE_SCAN_UNITS = 2048;

/** The panel's diagnostic codes with their reasons, in the order they are tested. */
const RULES = [
  {
    code: 'TW-STARTUP-MIGRATION',
    reason: '本机数据的版本检查未通过，可能与当前安装包不兼容。',
    matches: (name, message) => /migration \d+|while (?:executing|resolving) migrations?/i.test(message),
  },
  {
    code: 'TW-STARTUP-SPACE',
    reason: '本机存储空间不足，暂时无法打开笔记存储。',
    matches: (name, message) =>
      name === 'QuotaExceededError' || /database or disk is full|disk full|SQLITE_FULL/i.test(message),
  },
  {
    code: 'TW-STARTUP-BUSY',
    reason: '本机笔记存储暂时被占用，请先退出其他Tarnwick窗口。',
    matches: (name, message) => /database (?:is )?locked|SQLITE_BUSY|SQLITE_LOCKED/i.test(message),
  },
  {
    code: 'TW-STARTUP-ACCESS',
    reason: '当前无法访问本机笔记存储，请检查设备或浏览器的存储权限。',
    matches: (name, message) =>
      name === 'SecurityError' || /permission denied|access denied|SQLITE_PERM/i.test(message),
  },
];

const UNKNOWN = { code: 'TW-STARTUP-UNKNOWN', reason: '本机笔记存储暂时无法打开，原因尚未确认。' };

/** What to do next, inside the desktop shell and in a browser. */
export const STARTUP_NEXT_STEP = {
  shell: '请完整退出Tarnwick后重新打开；如果仍无法启动，请安装修正版。不要删除数据目录或重新生成保险库密钥。',
  browser:
    '请关闭Tarnwick页面后重新打开；如果仍无法启动，请检查浏览器存储权限或使用修正版客户端。不要清除网站数据或重新生成保险库密钥。',
};

function readNameAndMessage(error) {
  try {
    if (typeof error === 'string') return { name: '', message: error };
    if (error === null || (typeof error !== 'object' && typeof error !== 'function')) {
      return { name: '', message: '' };
    }
    const name = typeof error.name === 'string' ? error.name : '';
    const message = typeof error.message === 'string' ? error.message : '';
    return { name, message };
  } catch {
    // A getter that throws leaves both empty.
    return { name: '', message: '' };
  }
}

/**
 * @param {unknown} error
 * @returns {{code: string, reason: string}}
 */
export function classifyStartupError(error) {
  const { name, message } = readNameAndMessage(error);
  const head = message.slice(0, MESSAGE_SCAN_UNITS);
  const rule = RULES.find((candidate) => candidate.matches(name, head));
  return rule ? { code: rule.code, reason: rule.reason } : { ...UNKNOWN };
}
