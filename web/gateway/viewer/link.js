// The page's one link to the gateway. It sends JSON messages, hands each received message to
// the handler registered for its type ("t") and each binary one to the picture's handler, and
// tells the opener once that the session is over. Whether a lost link is tried again is the
// session's decision (session.js), made in the handler given to onLinkLost.

let ws = null;
let sid = '';
let token = '';
let origin = '';
let path = '/ws/viewer';
let notified = false;

const handlers = new Map();
let frameHandler = () => {};
let openHandler = () => {};
let lostHandler = () => {};

// A returning viewer presents the newest view token the gateway handed out.
handlers.set('vt', (m) => { if (typeof m.vt === 'string' && m.vt) token = m.vt; });

export function setLink(o) {
  sid = o.sid;
  token = o.token;
  origin = o.origin;
  path = o.replay ? '/ws/replay' : '/ws/viewer';
}

export function onMessage(type, fn) { handlers.set(type, fn); }
export function onFrame(fn) { frameHandler = fn; }
export function onLinkOpen(fn) { openHandler = fn; }
export function onLinkLost(fn) { lostHandler = fn; }

export function send(m) {
  if (!ws || ws.readyState !== WebSocket.OPEN) return false;
  try {
    ws.send(JSON.stringify(m));
    return true;
  } catch (e) {
    return false;
  }
}

export function linkOpen() { return !!ws && ws.readyState === WebSocket.OPEN; }

export function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const url = proto + '//' + location.host + path +
    '?sid=' + encodeURIComponent(sid) + '&vt=' + encodeURIComponent(token);
  let sock;
  try {
    sock = new WebSocket(url);
  } catch (e) {
    ws = null;
    lostHandler();
    return;
  }
  sock.binaryType = 'arraybuffer';
  ws = sock;
  sock.onopen = () => {
    if (ws === sock) openHandler();
  };
  sock.onmessage = (ev) => {
    if (ws !== sock) return;
    if (typeof ev.data === 'string') onText(ev.data);
    else frameHandler(ev.data);
  };
  sock.onclose = () => {
    if (ws !== sock) return;
    ws = null;
    lostHandler();
  };
}

function onText(data) {
  let m;
  try { m = JSON.parse(data); } catch (e) { return; }
  if (!m || typeof m !== 'object' || Array.isArray(m)) return;
  const fn = handlers.get(m.t);
  if (fn) fn(m);
}

export function notifyOpener() {
  if (notified) return;
  notified = true;
  try {
    if (window.opener && origin) window.opener.postMessage({ tolviRemote: 'ended', sid }, origin);
  } catch (e) { /* an opener gone or an origin that does not parse: nobody to tell */ }
}
