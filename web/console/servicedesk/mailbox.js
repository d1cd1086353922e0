'use strict';
// The support mailbox page and a ticket's mail history with its replies.

// ---- support mailbox ----

const replyTo = (subject) => 'AW: ' + String(subject || '').replace(/^\s*(aw|re)\s*:\s*/i, '');

PAGES.mailbox = async (body, n) => {
  let box = 'support';
  const load = () => pageData(body, undefined, '/api/mail/inbox?mailbox=' + box);
  let a = await load();
  if (!a) return;
  body.innerHTML = '<div class="p-bar"><label>Postfach <select class="mb-box"><option value="support">Support-Postfach</option><option value="me">Mein Postfach</option></select></label>' +
    '<button type="button" class="mb-reload">Aktualisieren</button><button type="button" class="mb-poll">Abrufen &amp; Tickets zuordnen</button><span class="mb-addr muted"></span></div>' +
    '<div class="mb-split"><div class="mb-list"></div><div class="mb-read"></div></div>';
  const listEl = body.querySelector('.mb-list'), read = body.querySelector('.mb-read');
  const draw = () => {
    const msgs = a.messages || [];
    body.querySelector('.mb-addr').textContent = (a.mailbox || '') + ' · ' + msgs.length + (msgs.length === 1 ? ' Nachricht' : ' Nachrichten');
    read.innerHTML = '';
    listEl.innerHTML = msgs.length ? msgs.map((m, i) => '<div class="mb-msg' + (m.isRead ? '' : ' unread') + '" data-m="' + i + '" tabindex="0"><div class="mb-top"><span class="mb-from"></span><span class="muted small">' + esc(fmtDate(m.received)) + '</span></div>' +
      '<div class="mb-subj"></div><div class="muted small mb-prev"></div>' + (m.ticket ? '<span class="mb-ticket">' + esc(m.ticket.displayId) + '</span>' : '') + '</div>').join('') : '<p class="muted">Keine Nachrichten.</p>';
    listEl.querySelectorAll('[data-m]').forEach((el) => {
      const m = msgs[Number(el.dataset.m)];
      el.querySelector('.mb-from').textContent = m.fromName || m.fromAddr || '';
      el.querySelector('.mb-subj').textContent = m.subject || '(ohne Betreff)';
      el.querySelector('.mb-prev').textContent = m.preview || '';
      el.addEventListener('click', () => { listEl.querySelectorAll('.mb-msg').forEach((x) => x.classList.toggle('sel', x === el)); show(m); });
    });
  };
  const reload = async () => {
    try { a = (await api('GET', '/api/mail/inbox?mailbox=' + box)) || {}; draw(); } catch (e) { read.innerHTML = errBox(e.message); }
  };
  let seq = 0;
  const show = async (m) => {
    const mine = ++seq;
    read.textContent = 'Wird geladen…';
    let full;
    try { full = (await api('GET', '/api/mail/message/' + encodeURIComponent(m.id) + '?mailbox=' + box)) || {}; } catch (e) { if (mine === seq) read.innerHTML = errBox(e.message); return; }
    if (mine !== seq) return;
    const atts = Array.isArray(full.attachments) ? full.attachments : [];
    read.innerHTML = '<h3 class="mb-rsubj"></h3><div class="mb-rfrom"></div><div class="muted small">' + esc(fmtDate(full.received || m.received)) + '</div>' +
      (atts.length ? '<div class="mb-atts">' + icon('attach') + ' <span></span></div>' : '') + '<div class="p-bar mb-acts">' +
      (m.ticket ? '<button type="button" data-a="open">' + esc(m.ticket.displayId) + ' öffnen</button>' : '<button type="button" data-a="Incident">Vorfall</button><button type="button" data-a="ServiceRequest">Anfrage</button>') +
      '<button type="button" data-a="reply">Antworten</button></div><pre class="mb-body selectable"></pre>';
    read.querySelector('.mb-rsubj').textContent = full.subject || m.subject || '(ohne Betreff)';
    read.querySelector('.mb-rfrom').textContent = (full.fromName || m.fromName || '') + ' <' + (full.fromAddr || m.fromAddr || '') + '>';
    if (atts.length) read.querySelector('.mb-atts span').textContent = atts.join(', ');
    read.querySelector('.mb-body').textContent = full.body || '';
    read.querySelectorAll('[data-a]').forEach((b) => b.addEventListener('click', () => act(b.dataset.a, m, full)));
  };
  const act = async (what, m, full) => {
    if (what === 'open') { openObject(m.ticket.id); return; }
    if (what === 'reply') {
      if (box === 'support' && m.ticket) {
        try { await ticketMailReply(await api('GET', '/api/objects/' + encodeURIComponent(m.ticket.id)), m.id); } catch (e) { toast(e.message, true); }
        return;
      }
      await mailboxReply(box, m, full, reload);
      return;
    }
    try {
      const r = (await api('POST', '/api/mail/to-ticket', { id: m.id, mailbox: box, class: what })) || {};
      if (r.ok && r.ticket) {
        toast('Ticket ' + (r.displayId || '') + ' erstellt');
        await reload();
        openObject(r.ticket);
      } else toast(r.error || 'Bereits verknüpft', true);
    } catch (e) { toast(e.message, true); }
  };
  body.querySelector('.mb-box').addEventListener('change', (ev) => { box = ev.target.value; reload(); });
  body.querySelector('.mb-reload').addEventListener('click', reload);
  body.querySelector('.mb-poll').addEventListener('click', async () => { await pollSupportMailbox(); await reload(); });
  draw();
};

async function mailboxReply(box, m, full, reload) {
  const v = await dialog({
    title: 'Antworten an ' + (full.fromAddr || m.fromAddr || ''), icon: 'mail', width: 640, height: 480,
    html: '<label>An <input type="text" name="to"></label><label>Betreff <input type="text" name="subject"></label><label>Nachricht <textarea name="body" rows="10"></textarea></label>',
    buttons: [{ label: 'Senden', value: true, default: true }, { label: 'Abbrechen', value: false }],
    onOpen: (b) => { b.querySelector('[name=to]').value = full.fromAddr || m.fromAddr || ''; b.querySelector('[name=subject]').value = replyTo(full.subject || m.subject); },
    validate: async (b) => {
      const d = collectForm(b);
      const r = (await api('POST', '/api/mail/send', { mailbox: box, to: d.to.trim(), subject: d.subject, body: d.body, replyTo: m.id, workItem: m.ticket ? m.ticket.id : '' })) || {};
      if (!r.ok) throw new Error(r.error || 'Senden fehlgeschlagen');
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Gesendet');
  reload();
}

// ---- mail history ----

const Q_SEP = /^\s*-{2,}\s*(original message|ursprüngliche nachricht|originalnachricht|weitergeleitete nachricht|forwarded message)/i;
const Q_FWD = /^\s*anfang der weitergeleiteten nachricht/i;
const Q_ON_FULL = /^\s*(am|on)\s.{4,160}?(schrieb|wrote).{0,120}:\s*$/i;
const Q_ON_START = /^\s*(am|on)\s.{4,160}$/i;
const Q_ON_END = /(schrieb|wrote).{0,160}:\s*$/i;
const Q_FROM = /^\s*\*{0,2}(von|from)\s*:/i;
const Q_HEADER = /^\s*\*{0,2}(von|from|gesendet|sent|an|to|datum|date|betreff|subject)\s*:/i;
const Q_BAR8 = /^\s*_{8,}\s*$/;
const Q_BAR20 = /^\s*_{20,}\s*$/;

function quoteStart(lines) {
  const headerWithin = (i, n) => {
    for (let k = i + 1; k <= i + n && k < lines.length; k++) if (Q_HEADER.test(lines[k])) return true;
    return false;
  };
  for (let i = 0; i < lines.length; i++) {
    const l = lines[i].length > 2000 ? lines[i].slice(0, 2000) : lines[i];
    if (Q_SEP.test(l) || Q_FWD.test(l) || Q_ON_FULL.test(l)) return i;
    if (Q_ON_START.test(l) && i + 1 < lines.length && Q_ON_END.test(lines[i + 1].slice(0, 2000))) return i;
    if (Q_FROM.test(l) && headerWithin(i, 4)) return i > 0 && Q_BAR8.test(lines[i - 1]) ? i - 1 : i;
    if (Q_BAR20.test(l) && headerWithin(i, 3)) return i;
  }
  return -1;
}

function tidyText(lines) {
  return lines.map((l) => l.replace(/[ \t\u00a0]+$/, '')).join('\n').replace(/\n{3,}/g, '\n\n').trim();
}

// Splits a mail body into the sender's own text and the quoted history below it.
function splitQuote(body) {
  const lines = String(body || '').replace(/\r\n?/g, '\n').split('\n');
  const at = quoteStart(lines);
  const own = at < 0 ? lines.slice() : lines.slice(0, at);
  const quoted = at < 0 ? [] : lines.slice(at);
  while (own.length && (/^\s*$/.test(own[own.length - 1]) || /^>/.test(own[own.length - 1]))) own.pop();
  return { own: tidyText(own), quoted: tidyText(quoted) };
}

const FWD_SUBJECT = /^\s*(wg|fw|fwd|weitergeleitet)\s*:/i;

// The mails the system wrote about the ticket (the outbox's, with the ticket's number in the
// subject) and whether they left: a technician sees here, not only in the outbox, that the
// customer heard nothing and why.
async function renderTicketMails(notes, o) {
  let st;
  try {
    st = await api('GET', '/api/mail/status?workItem=' + encodeURIComponent(o.id));
  } catch (e) {
    return;
  }
  if (!notes.isConnected || !st) return;
  const mails = Array.isArray(st.mails) ? st.mails : [];
  const failed = mails.filter((m) => !m.sent && m.status !== 'wartet');
  let html = st.problem ? '<div class="warn-box tm-problem">' + esc(st.problem) + '</div>' : '';
  if (mails.length) {
    const status = (m) => (typeof outboxStatus === 'function' ? outboxStatus(m) : m.status);
    html += '<div class="tm-head">Benachrichtigungen zu diesem Ticket' + (failed.length ? ' – <b class="bad">' + failed.length + ' nicht gesendet</b>' : '') + '</div>' +
      '<ul class="tm-list plain">' + mails.map((m) => '<li class="' + (m.sent ? 'tm-sent' : m.status === 'wartet' ? 'tm-wait' : 'tm-failed') + '">' +
        '<span class="muted">' + esc(fmtDate(m.at)) + '</span> ' + esc(m.subject || '') + ' <span class="muted">an ' + esc((m.to || []).join(', ')) + '</span> – <span class="tm-st">' + esc(status(m)) + '</span></li>').join('') + '</ul>';
  }
  notes.innerHTML = html;
}

function renderMailThread(box, o, compact) {
  const thread = (Array.isArray((o.p || {}).mailThread) ? o.p.mailThread : []).slice();
  box.innerHTML = '';
  const notes = document.createElement('div');
  notes.className = 'tm-notes';
  box.appendChild(notes);
  if (o.id) renderTicketMails(notes, o);
  if (!thread.length) {
    box.insertAdjacentHTML('beforeend', '<div class="muted pad">Noch keine E-Mails zu diesem Ticket. „Neue E-Mail“ verschickt aus dem Support-Postfach; Antworten des Kunden werden alle 2 Minuten automatisch zugeordnet.</div>');
    return;
  }
  thread.sort((a, b) => String(b.at || '').localeCompare(String(a.at || '')));
  const bar = document.createElement('div');
  bar.className = 'mt-bar';
  bar.innerHTML = '<a href="#" data-a="open">Alle aufklappen</a> <a href="#" data-a="close">Alle zuklappen</a> <span class="muted"></span>';
  bar.querySelector('span').textContent = thread.length + (thread.length === 1 ? ' E-Mail' : ' E-Mails');
  box.appendChild(bar);
  const base = '/api/objects/' + encodeURIComponent(o.id) + '/attachments/';
  thread.forEach((m, i) => {
    const sent = m.dir === 'out';
    const parts = splitQuote(m.body);
    const det = document.createElement('details');
    det.className = 'mt-mail' + (sent ? ' out' : ' in');
    det.open = i === 0;
    const atts = Array.isArray(m.attachments) ? m.attachments : [];
    const sum = document.createElement('summary');
    const preview = parts.own.replace(/\s+/g, ' ').slice(0, 140);
    sum.innerHTML = '<span class="mt-dir"></span> <span class="mt-at muted"></span> <span class="mt-who"></span> <span class="mt-n muted"></span> <b class="mt-subj"></b> <span class="mt-prev muted"></span>';
    sum.querySelector('.mt-dir').textContent = sent ? '➜' : '✉';
    sum.querySelector('.mt-at').textContent = fmtDate(m.at);
    sum.querySelector('.mt-who').textContent = sent ? 'An: ' + (m.to || '') : m.fromName || m.from || '';
    sum.querySelector('.mt-n').textContent = atts.length ? '📎 ' + atts.length : '';
    sum.querySelector('.mt-subj').textContent = m.subject || '(ohne Betreff)';
    sum.querySelector('.mt-prev').textContent = preview;
    det.appendChild(sum);
    const body = document.createElement('div');
    body.className = 'mt-body';
    const head = document.createElement('div');
    head.className = 'mt-head muted';
    head.textContent = ['Von: ' + (m.fromName ? m.fromName + ' <' + (m.from || '') + '>' : m.from || ''), 'An: ' + (m.to || ''), m.cc ? 'Cc: ' + m.cc : ''].filter(Boolean).join('\n');
    body.appendChild(head);
    if (!compact && !sent) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = 'Antworten';
      b.addEventListener('click', () => ticketMailReply(o, m.msgId || ''));
      body.appendChild(b);
    }
    const own = document.createElement('div');
    own.className = 'mt-own pre selectable';
    own.textContent = parts.own ? parts.own.slice(0, compact ? 3000 : 20000) : '(kein eigener Text)';
    body.appendChild(own);
    if (atts.length) {
      const ul = document.createElement('ul');
      ul.className = 'mt-atts';
      for (const a of atts) {
        const li = document.createElement('li');
        if (a && typeof a === 'object' && a.id) {
          const link = document.createElement('a');
          link.href = base + encodeURIComponent(a.id);
          link.download = '';
          link.textContent = a.name || a.id;
          li.appendChild(link);
        } else li.textContent = typeof a === 'string' ? a : (a && a.name) || '';
        ul.appendChild(li);
      }
      body.appendChild(ul);
    }
    if (FWD_SUBJECT.test(m.subject || '') && parts.quoted) {
      const q = document.createElement('details');
      q.className = 'mt-quote';
      q.innerHTML = '<summary>Weitergeleitete Nachricht anzeigen</summary><div class="pre selectable"></div>';
      q.querySelector('div').textContent = parts.quoted.slice(0, 12000);
      body.appendChild(q);
    }
    det.appendChild(body);
    box.appendChild(det);
  });
  bar.querySelectorAll('a').forEach((a) => a.addEventListener('click', (ev) => {
    ev.preventDefault();
    box.querySelectorAll('details.mt-mail').forEach((d) => { d.open = a.dataset.a === 'open'; });
  }));
}

function replySubject(ticket, source, isNew) {
  const title = (ticket.p || {}).title || ticket.displayName || '';
  let s = isNew || !source ? title : 'AW: ' + String(source.subject || title).replace(/^\s*(aw|re|wg|fw)\s*:\s*/i, '');
  const tag = '[' + (ticket.displayId || '') + ']';
  if (ticket.displayId && !s.includes(tag)) s += ' ' + tag;
  return s;
}

async function ticketMailReply(ticket, msgId, isNew) {
  const thread = Array.isArray((ticket.p || {}).mailThread) ? ticket.p.mailThread : [];
  const received = thread.filter((m) => m.dir === 'in');
  let source = null;
  if (!isNew) source = msgId ? received.find((m) => m.msgId === msgId) || null : received[received.length - 1] || null;
  let to = source ? source.from || '' : (ticket.p || {}).mailFrom || '';
  const au = ticket.r && Array.isArray(ticket.r.affectedUser) ? ticket.r.affectedUser[0] : null;
  if (!to && au) {
    to = au.email || '';
    if (!to) {
      try { to = ((await api('GET', '/api/objects/' + encodeURIComponent(au.id))).p || {}).email || ''; } catch (e) { to = ''; }
    }
  }
  const atts = (ticket.attachments || []).slice();
  const ticked = new Set();
  const id = ticket.displayId || '';
  const drawAtts = (body) => {
    const box = body.querySelector('.mr-atts');
    box.innerHTML = atts.map((a) => '<label class="check"><input type="checkbox" data-att="' + esc(a.id) + '"' + (ticked.has(a.id) ? ' checked' : '') + '> ' + esc(a.name) + '</label>').join('');
    box.querySelectorAll('[data-att]').forEach((c) => c.addEventListener('change', () => { if (c.checked) ticked.add(c.dataset.att); else ticked.delete(c.dataset.att); }));
  };
  const html = '<label>An <input type="text" name="to" class="mr-to"></label><label>Cc <input type="text" name="cc" placeholder="weitere Empfänger, durch Komma getrennt"></label>' +
    '<label>Betreff <input type="text" name="subject" class="mr-subj"></label><label>Nachricht <textarea name="body" rows="8"></textarea></label>' +
    (source ? '<div class="mr-quote"><div class="muted"></div><div class="pre selectable"></div></div>' : '') +
    '<div class="mr-atts"></div><input type="file" class="mr-file" hidden multiple><button type="button" class="mr-add">Datei hinzufügen…</button>' +
    '<div class="muted">Versand aus dem Support-Postfach. Die Ticketnummer [' + esc(id) + '] steht im Betreff, damit Antworten automatisch zugeordnet werden. Signatur (Analyst + Kunde mit Servicerufnummer) wird angehängt.</div>';
  let sentAtts = 0;
  const v = await dialog({
    title: (source || !isNew ? 'Antworten – ' : 'Neue E-Mail – ') + id, width: 720, height: 620, html,
    buttons: [{ label: 'Abbrechen', value: false }, { label: 'Senden', value: true, default: true }],
    onOpen: (body) => {
      body.querySelector('.mr-to').value = to;
      body.querySelector('.mr-subj').value = replySubject(ticket, source, isNew);
      if (source) {
        body.querySelector('.mr-quote .muted').textContent = 'Zitat wird angehängt: Nachricht von ' + (source.fromName || source.from || '') + ' vom ' + fmtDate(source.at);
        body.querySelector('.mr-quote .pre').textContent = String(source.body || '').slice(0, 3000);
      }
      drawAtts(body);
      const file = body.querySelector('.mr-file');
      body.querySelector('.mr-add').addEventListener('click', () => file.click());
      file.addEventListener('change', async () => {
        for (const f of file.files) {
          const fd = new FormData();
          fd.append('file', f);
          try {
            const a = await api('POST', '/api/objects/' + encodeURIComponent(ticket.id) + '/attachments', fd);
            if (a && a.id) { atts.push({ id: a.id, name: a.name || f.name }); ticked.add(a.id); }
          } catch (e) { toast(e.message, true); }
        }
        file.value = '';
        drawAtts(body);
      });
    },
    validate: async (body) => {
      const d = collectForm(body);
      if (!d.to.trim() || !d.body.trim()) throw new Error('Empfänger und Nachricht sind erforderlich.');
      const att = [...ticked];
      try {
        await api('POST', '/api/mail/send', { to: d.to.trim(), cc: d.cc.trim(), subject: d.subject, body: d.body, replyTo: source ? source.msgId || '' : '', workItem: ticket.id, attachments: att });
      } catch (e) {
        throw new Error(missingRoute(e) ? NOT_YET : e.message);
      }
      sentAtts = att.length;
      return true;
    },
  });
  if (v === undefined || v === false) return;
  toast('Gesendet' + (sentAtts ? ' (' + sentAtts + ' Anhang/Anhänge)' : ''));
  if (typeof openForms === 'object' && openForms[ticket.id]) openForms[ticket.id].reload();
  if (C.node) selectNode(C.node, true);
}

async function pollSupportMailbox() {
  let a;
  try {
    a = await api('POST', '/api/mail/poll');
  } catch (e) {
    toast(missingRoute(e) ? NOT_YET : e.message, true);
    return;
  }
  a = a || {};
  toast(a.read ? a.read + ' neue E-Mail(s): ' + (a.created || 0) + ' Ticket(s) angelegt, ' + (a.assigned || 0) + ' zugeordnet' : 'Keine neuen E-Mails');
  if (typeof afterChange === 'function') afterChange();
}
