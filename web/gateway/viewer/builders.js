// Small builders of the page's elements and texts. Whatever they are given is set as text,
// never as markup.

export const $ = (id) => document.getElementById(id);

export function para(...parts) {
  const p = document.createElement('p');
  for (const x of parts) p.append(x);
  return p;
}

export function bold(text) {
  const b = document.createElement('strong');
  b.textContent = text;
  return b;
}

export function muted(text) {
  const p = para(text);
  p.className = 'muted';
  return p;
}

export function setTip(el, text) {
  el.title = text;
  el.setAttribute('aria-label', text);
}

export function chars(text) { return Array.from(String(text)); }
export function cut(text, n) { const c = chars(text); return c.length > n ? c.slice(0, n).join('') : String(text); }
export function clamp01(v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

export function durText(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const m = Math.floor(s / 60);
  if (m >= 60) return Math.floor(m / 60) + ' Std. ' + (m % 60) + ' Min.';
  return m + ' Min. ' + (s % 60) + ' Sek.';
}

export function decimal1(v) {
  return v.toLocaleString('de-DE', { minimumFractionDigits: 1, maximumFractionDigits: 1 });
}
