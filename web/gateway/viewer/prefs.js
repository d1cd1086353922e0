// The technician's choices of size, quality, frame rate and keyboard mode, each kept in the
// browser's storage under its own name; a stored value that is no longer offered falls back
// to the default.

const PREF_PREFIX = 'tolvi.viewer.';
const PREFS = {
  fit: { def: 'fit', values: ['fit', 'actual'] },
  q: { def: 'auto', values: ['auto', 'best', 'fast'] },
  fps: { def: '0', values: ['0', '30', '15', '5'] },
  km: { def: 'map', values: ['map', 'translate'] },
};
const chosen = {};

export function loadPrefs() {
  for (const [name, p] of Object.entries(PREFS)) {
    chosen[name] = p.def;
    try {
      const v = localStorage.getItem(PREF_PREFIX + name);
      if (v !== null && p.values.includes(v)) chosen[name] = v;
    } catch (e) { /* storage refused: the default stays */ }
  }
}

export function pref(name) { return chosen[name]; }

export function setPref(name, value) {
  chosen[name] = value;
  try { localStorage.setItem(PREF_PREFIX + name, value); } catch (e) { /* kept for this page only */ }
}
