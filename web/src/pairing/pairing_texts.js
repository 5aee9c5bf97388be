// The dialog's own texts, one place each. Error lines come from the pairing error table.

export const PairingText = Object.freeze({
  eyebrow: 'Tarnwick · 设备连接',
  title: '连接我的设备',
  closeLabel: '关闭设备配对',
  intro: '原设备确认后，自动连接同一份笔记；不更换原密钥。',
  qrLabel: '一次性设备连接二维码',
  codeLabel: '一次性连接码',
  copy: '复制连接码',
  approve: '允许连接',
  reject: '拒绝',
  codePlaceholder: '粘贴原设备生成的连接码',
  scan: '扫码连接',
  image: '从图片识别',
  join: '请求连接',
  otherServer: '其他同步服务',
  serverLabel: 'HTTPS 同步地址',
  stopCamera: '停止扫码',
  retry: '重试连接',
  done: '完成',
  privacy: '连接码仅10分钟有效，请只交给你自己的设备。相机和图片只在本机识别，不会上传。',

  receiverStart: '请在已连接设备的同步设置中选择“添加设备”。',
  ownerWaiting: '用新设备扫码或输入连接码，然后回来确认授权。',
  confirmDevice: '请确认新设备',
  ownerApprovedSeen: '已授权，等待新设备安全接收…',
  ownerApproved: '已授权，等待新设备接收…',
  ownerDone: '新设备已连接。原设备的登录、笔记和密钥保持不变。',
  codeSpent: '连接码已失效',
  receiverDone: '已连接，正在同步原来的笔记。本机已有笔记也会保留。',
  receiverDoneUnacknowledged: '此设备已连接，配置已保存；云端确认超时，不需要重新配对。',
  copied: '已复制一次性连接码。请不要贴进聊天或交给其他人。',
  imageRead: '已识别二维码，点“请求连接”并在原设备确认。',
  scanned: '已扫码，点“请求连接”并在原设备确认。',
  saving: '正在保存连接配置，请稍候；不会清除本机笔记。',
  /** @param {string} name the peer's device name */
  requester: (name) => `“${name}”请求连接你的笔记。确认是你自己的设备后再允许。`,
  /** @param {string} name the owner's device name */
  allowOn: (name) => `请在“${name}”上允许连接。`,
  /** @param {number} minutes */
  remaining: (minutes) => `剩余 ${minutes} 分钟 · 仅可连接一台设备`,
});
