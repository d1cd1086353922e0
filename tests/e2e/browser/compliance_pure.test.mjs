// The compliance scripts' pure parts outside a browser: the staff announcement, the state
// badges of baseline variants and audit documents, the short framework heads and the filters.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.join(here, '../../../web');
const sandbox = { module: { exports: {} }, PAGES: {}, console };
vm.createContext(sandbox);
vm.runInContext(fs.readFileSync(path.join(web, 'shared/core.js'), 'utf8'), sandbox);
for (const f of ['compliance.js', 'baseline.js', 'documents.js']) {
  vm.runInContext(fs.readFileSync(path.join(web, 'console/compliance', f), 'utf8'), sandbox);
}
const C = sandbox.module.exports;
const text = (html) => html.replace(/<[^>]*>/g, '');

test('the announcement: greeting, the date a week ahead, the customer, impacts and help once each', () => {
  const now = new Date(2026, 11, 28, 10, 0).getTime();
  const vs = [
    { impact: 'Anmeldung mit der Authenticator-App', help: [{ key: 'mfa', title: 'MFA einrichten' }] },
    { impact: 'Anmeldung mit der Authenticator-App', help: [{ key: 'mfa', title: 'MFA einrichten' }, { key: 'sspr', title: 'Kennwort selbst zurücksetzen' }] },
    { impact: '', help: [] },
  ];
  const a = C.blAnnouncement(vs, 'Bäckerei Brandt GmbH', now);
  assert.ok(a.startsWith('Liebe Kolleginnen und Kollegen,\n\n'), a);
  assert.match(a, /ab dem 04\.01\.2027 die IT-Sicherheit bei Bäckerei Brandt GmbH\. Das ändert sich für Sie:/);
  assert.equal(a.split('• Anmeldung mit der Authenticator-App').length, 2);
  assert.match(a, /„Hilfe & Anleitungen“:\n• MFA einrichten\n• Kennwort selbst zurücksetzen\n\n/);
  assert.ok(a.endsWith('Bei Fragen melden Sie sich gern bei uns.\n\nVielen Dank für Ihre Unterstützung!'), a);
  // Help articles alone announce nothing.
  assert.equal(C.blAnnouncement([{ impact: ' ', help: [{ key: 'x', title: 'X' }] }], 'K', now), '');
  assert.equal(C.blAnnouncement([], 'K', now), '');
});

test('variant badges in their order: not in use, licence gap unless done, unknown, done, partial, missing', () => {
  const cases = [
    [{ na: true, lic: 'Intune', known: true }, '– nicht im Einsatz'],
    [{ ok: true, known: true, lic: 'Entra ID P1' }, '✓ aktiv'],
    [{ ok: true, partial: true, known: true, lic: 'Entra ID P1' }, '◇ Lizenz fehlt'],
    [{ known: false, lic: 'Entra ID P1' }, '◇ Lizenz fehlt'],
    [{ known: false }, '? prüfen'],
    [{ known: true, ok: true, partial: true }, '~ teilweise'],
    [{ known: true }, '✗ fehlt'],
  ];
  for (const [st, want] of cases) assert.equal(text(C.blBadge(st)), want, JSON.stringify(st));
  assert.match(C.blBadge({ lic: 'Entra ID P2' }), /title="Beim Kunden fehlt die Lizenz Entra ID P2"/);
  assert.match(C.blBadge({ known: true, detail: '<b>x</b>' }), /title="&lt;b&gt;x&lt;\/b&gt;"/);
});

test('document badges, short framework heads and the row filters', () => {
  assert.equal(C.adBadge(undefined), '');
  assert.deepEqual(['auto', 'ok', 'expired', 'missing', 'other'].map((s) => text(C.adBadge({ status: s }))), ['⟳ automatisch', '✓ vorhanden', '⚠ abgelaufen', '✗ fehlt', '✗ fehlt']);
  assert.match(C.adBadge({ status: 'ok', fileName: 'a"b.pdf' }), /title="a&quot;b\.pdf"/);

  assert.deepEqual(['ISO/IEC 27001:2022', 'CIS Controls v8', 'NIST CSF 2.0', 'DSGVO – TOMs (Art. 32)'].map(C.fwShortName), ['ISO 27001', 'CIS', 'NIST', 'DSGVO – TOMs (Art. 32)']);

  const row = { id: 'k' };
  assert.equal(C.compRowOpen(row, [{ cells: { k: { status: 'pass' } } }, { cells: { k: { status: 'manual_na' } } }]), false);
  assert.equal(C.compRowOpen(row, [{ cells: { k: { status: 'pass' } } }, { cells: {} }]), true, 'a missing cell is open');
  assert.equal(C.compRowOpen(row, [{ cells: { k: { status: 'customer' } } }]), true);

  const v = (status, phase) => ({ status, phase });
  assert.equal(C.blRowShown(v({ ok: true, known: true }, 1), { openOnly: true }), false);
  assert.equal(C.blRowShown(v({ na: true }, 1), { openOnly: true }), false);
  assert.equal(C.blRowShown(v({ ok: true, partial: true }, 1), { openOnly: true }), true);
  assert.equal(C.blRowShown(v({}, 2), { phase: '1' }), false);
  const req = { area: 'Identität', level: 2, variants: [v({ ok: true }, 3)] };
  assert.equal(C.blReqShown(req, { level: '1' }), false);
  assert.equal(C.blReqShown(req, { openOnly: true }), false, 'all variants done');
  assert.equal(C.blReqShown(req, { area: 'Identität', level: '2' }), true);

  const doc = { responsible: 'msp' };
  assert.equal(C.adRowShown(doc, { status: 'ok' }, { missingOnly: true }), false);
  assert.equal(C.adRowShown(doc, { status: 'auto' }, { missingOnly: true }), false);
  assert.equal(C.adRowShown(doc, { status: 'expired' }, { missingOnly: true }), true);
  assert.equal(C.adRowShown(doc, { status: 'missing' }, { resp: 'customer' }), false);
});
