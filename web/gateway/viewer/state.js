// What the gateway last said of the session, merged field by field, and whether this page is
// done with it. The page's mode (a live session or a recording's replay) is fixed at the start.
// Only this module changes them; the others read them through these functions.

let replay = false;
const fields = {};
let hadState = false;
let ended = false;
let replayEnded = false;

export function setReplay(on) { replay = on; }
export function isReplay() { return replay; }

// The merged state; to be read, never changed, outside this module.
export function sessionState() { return fields; }
export function hasState() { return hadState; }

// Takes a state message in and returns the state as it was before (null for the first one).
export function mergeState(m) {
  const prev = hadState ? Object.assign({}, fields) : null;
  for (const k of Object.keys(m)) if (k !== 't') fields[k] = m[k];
  hadState = true;
  return prev;
}

export function isEnded() { return ended; }
export function markEnded() { ended = true; }
export function isReplayOver() { return replayEnded; }
export function markReplayOver() { replayEnded = true; ended = true; }

export function isActive() { return !replay && !ended && fields.state === 'active'; }

// Whether the technician may use the device's mouse and keyboard (and what builds on them).
export function ctlAllowed() {
  const s = fields;
  return !replay && !ended && s.state === 'active' && !s.viewOnly && s.userControl !== false && !s.paused;
}
