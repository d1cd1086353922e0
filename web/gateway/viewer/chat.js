// The chat with the user at the device. A line from the user opens the chat; while the page is
// hidden such lines are counted on the chat button.
import { $ } from './builders.js';
import { onMessage, send } from './link.js';
import { layout } from './screen.js';

let unread = 0;

function setChat(open) {
  $('chat').hidden = !open;
  layout();
  if (open) $('chatIn').focus();
}

function onChat(m) {
  if (typeof m.text !== 'string') return;
  const mine = m.from === 'techniker';
  const line = document.createElement('div');
  line.className = 'chat-line' + (mine ? ' me' : '');
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = mine ? 'Sie' : 'Benutzer';
  const text = document.createElement('span');
  text.textContent = m.text;
  line.append(who, text);
  if (typeof m.at === 'string') {
    const at = new Date(m.at);
    if (!isNaN(at)) line.title = at.toLocaleString('de-DE');
  }
  const log = $('chatLog');
  log.append(line);
  log.scrollTop = log.scrollHeight;
  if (!mine) {
    if ($('chat').hidden) setChat(true);
    if (document.hidden) {
      unread++;
      $('chatBadge').textContent = String(unread);
      $('chatBadge').hidden = false;
    }
  }
}

export function wireChat() {
  onMessage('chat', onChat);
  $('chatBtn').addEventListener('click', () => setChat($('chat').hidden));
  $('chatForm').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('chatIn').value.trim();
    if (text && send({ t: 'chat', text })) $('chatIn').value = '';
  });
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) return;
    unread = 0;
    $('chatBadge').hidden = true;
  });
}
