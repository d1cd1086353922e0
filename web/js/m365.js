'use strict';
// Microsoft 365: which console objects are mirrored from a customer's tenant and therefore
// read-only here, and which user fields stay local on a synchronised user.

const M365_USER_LOCAL = ['loginEnabled', 'roles', 'mailSignature', 'supportMailbox', 'portalAudit'];

const M365_CLASSES = ['User', 'EntraGroup', 'Mailbox', 'WindowsComputer', 'MobileDevice', 'License', 'SharePointSite', 'IntuneApp', 'IntunePolicy', 'Printer', 'PersonalDevice'];
const M365_KEYS = ['entraId', 'intuneId', 'exoId', 'skuId', 'siteId', 'entraDeviceId'];

// The same rule the server applies, so the console offers nothing the server would refuse.
// Printers are the agent's too; only those the sync wrote are the tenant's.
function m365Locked(o) {
  if (!o || !M365_CLASSES.includes(o.class)) return false;
  const p = o.p || {};
  if (o.class === 'Printer') return typeof p.source === 'string' && p.source.startsWith('Intune');
  if (o.class === 'PersonalDevice') return true;
  return M365_KEYS.some((k) => typeof p[k] === 'string' && p[k] !== '');
}
