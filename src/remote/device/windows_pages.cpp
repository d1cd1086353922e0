// The pages of the device windows: complete German HTML texts sharing one style, each ending
// with the report of its content height to the window.

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "remote/device/windows.h"

namespace pelkar {
namespace {

constexpr std::string_view kStyle = R"CSS(
:root { --bg: #f3f3f3; --card: #fbfbfb; --line: #e5e5e5; --text: #1a1a1a; --sub: #5d5d5d;
  --accent: #0f6cbd; --soft: #ebf3fc; --red: #c42b1c; --link: #0f6cbd; --warn: #fff4ce;
  --green: #0e700e; color-scheme: light; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #202020; --card: #2b2b2b; --line: #3a3a3a; --text: #ffffff; --sub: #c5c5c5;
    --accent: #0f6cbd; --soft: #0e3a5e; --link: #479ef5; --warn: #433519; --green: #6ccb5f;
    color-scheme: dark; }
}
* { box-sizing: border-box; }
html, body { margin: 0; overflow: hidden; }
body { background: var(--bg); color: var(--text); padding: 16px 20px;
  font: 14px/20px "Segoe UI Variable", "Segoe UI", system-ui, sans-serif;
  user-select: none; -webkit-user-select: none; cursor: default; }
h1 { font-size: 20px; line-height: 28px; font-weight: 600; margin: 0 0 8px; }
h2 { font-size: 14px; font-weight: 600; margin: 12px 0 6px; }
p { margin: 0 0 12px; }
a { color: var(--link); }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 4px;
  padding: 8px 12px; margin: 0 0 12px; }
dl { margin: 0; display: grid; grid-template-columns: max-content 1fr; gap: 4px 12px; }
dt { color: var(--sub); }
dd { margin: 0; }
ul { margin: 0; padding-left: 18px; }
.small { font-size: 12px; line-height: 16px; color: var(--sub); }
.bar { display: flex; gap: 8px; justify-content: flex-end; margin: 0; }
button { height: 32px; min-width: 96px; padding: 0 12px; border-radius: 4px; font: inherit;
  border: 1px solid var(--line); background: var(--card); color: var(--text); cursor: pointer; }
button.accent { background: var(--accent); border-color: var(--accent); color: #ffffff; }
button.red { background: var(--red); border-color: var(--red); color: #ffffff; }
button:focus-visible { outline: 2px solid var(--text); outline-offset: 1px; }
button:disabled, button.accent:disabled, button.red:disabled { background: var(--line);
  border-color: var(--line); color: var(--sub); cursor: default; }
.switch { width: 40px; min-width: 40px; height: 20px; padding: 0; border-radius: 10px;
  border: 1px solid var(--sub); background: transparent; position: relative; }
.switch::after { content: ""; position: absolute; top: 3px; left: 3px; width: 12px; height: 12px;
  border-radius: 6px; background: var(--sub); transition: left .1s; }
.switch[aria-checked="true"] { background: var(--accent); border-color: var(--accent); }
.switch[aria-checked="true"]::after { left: 23px; background: #ffffff; }
.row { display: flex; align-items: center; gap: 8px; height: 40px; }
.row + .row { border-top: 1px solid var(--line); }
.row .name { flex: 1; }
.row .state { color: var(--sub); min-width: 24px; }
.head { display: flex; gap: 12px; align-items: flex-start; margin: 0 0 8px; }
.head svg { flex: none; margin-top: 2px; }
.sub { color: var(--sub); }
.rec { display: flex; align-items: center; gap: 8px; margin: 0 0 8px; }
.dot { width: 10px; height: 10px; border-radius: 5px; background: var(--red); flex: none; }
.err { color: var(--red); }
@media (prefers-reduced-motion: reduce) { * { transition: none !important; animation: none !important; } }
)CSS";

// After loading: the bottom of the lowest child that is no script, with its margin, and the
// body's own padding below it, so that the last row keeps its space to the window's edge.
constexpr std::string_view kReportHeight = R"JS(
addEventListener('load', () => {
  const pad = parseFloat(getComputedStyle(document.body).paddingBottom) || 0;
  let h = 0;
  for (const el of document.body.children) {
    if (el.tagName === 'SCRIPT') continue;
    const mb = parseFloat(getComputedStyle(el).marginBottom) || 0;
    h = Math.max(h, el.getBoundingClientRect().bottom + mb + pad);
  }
  if (window.__ready) window.__ready(Math.ceil(h + window.scrollY));
});
)JS";

constexpr std::string_view kReportNoHeight = R"JS(
addEventListener('load', () => { if (window.__ready) window.__ready(0); });
)JS";

std::string page(std::string_view body, std::string_view script, std::string_view extraStyle = "",
                 bool reportHeight = true, std::string_view title = "TOLVI Fernwartung") {
  return fmt::format(
      "<!doctype html>\n<html lang=\"de\"><head><meta "
      "charset=\"utf-8\"><title>{}</title><style>{}{}"
      "</style></head>\n<body>\n{}\n<script>\n{}{}</script>\n</body></html>\n",
      title, kStyle, extraStyle, body, script, reportHeight ? kReportHeight : kReportNoHeight);
}

std::string who(const rfbPeer& p) {
  return p.Tech.empty() ? "Ihr IT-Support" : p.Tech;
}
std::string org(const rfbPeer& p) {
  return p.Org.empty() ? "Ihr IT-Dienstleister" : p.Org;
}

void fact(std::string& out, std::string_view term, std::string_view desc) {
  out += fmt::format("<dt>{}</dt><dd>{}</dd>\n", term, desc);
}

}  // namespace

std::string devicePage(std::string_view body, std::string_view script, std::string_view extraStyle,
                       bool reportHeight, std::string_view title) {
  return page(body, script, extraStyle, reportHeight, title);
}

std::vector<std::string> extraPerms(const rfbPeer& p) {
  std::vector<std::string> out;
  if (p.Clip) out.push_back("Zwischenablage (Text) in beide Richtungen");
  if (p.Files) {
    const int64_t mb = p.MaxFileMB > 0 ? p.MaxFileMB : 1;
    out.push_back(
        fmt::format("Dateien an Ihr Gerät senden (bis {} MB, Ordner Downloads/Fernwartung)", mb));
    out.push_back("Dateien an den Techniker nur, wenn Sie selbst eine auswählen");
  }
  return out;
}

std::string consentPageHTML(const rfbPeer& p) {
  const std::string w = htmlEscape(who(p)), o = htmlEscape(org(p));
  std::string body;
  body += p.Resume ? "<h1>Fernwartung fortsetzen?</h1>\n" : "<h1>Fernwartung zulassen?</h1>\n";
  if (p.Resume) {
    body += fmt::format(
        "<p>Ihr Gerät wurde neu gestartet. <b>{}</b> von {} möchte die Fernwartung "
        "fortsetzen.</p>\n",
        w, o);
  } else {
    body += fmt::format(
        "<p><b>{}</b> von {} möchte sich mit Ihrem Bildschirm verbinden, um Ihnen zu helfen.</p>\n",
        w, o);
  }
  std::string facts;
  if (!p.Ticket.empty()) fact(facts, "Anliegen", htmlEscape(p.Ticket));
  if (!p.Reason.empty()) fact(facts, "Grund", htmlEscape(p.Reason));
  if (!p.LoggedOn.empty()) fact(facts, "Angemeldet", htmlEscape(p.LoggedOn));
  if (!p.ForUser.empty()) {
    fact(facts, "Ticket von",
         htmlEscape(p.ForUser) +
             "<br><span class=\"small\">Nicht Ihr Anliegen? Dann bitte ablehnen.</span>");
  }
  fact(facts, "Zugriff",
       p.ViewOnly ? "Bildschirm ansehen (keine Steuerung)"
                  : "Bildschirm ansehen, Maus und Tastatur steuern");
  if (auto extra = extraPerms(p); !extra.empty()) {
    std::string list = "<ul>";
    for (const std::string& e : extra) list += "<li>" + e + "</li>";
    list += "</ul>";
    fact(facts, "Außerdem", list);
  }
  if (p.Record) {
    fact(facts, "Aufzeichnung",
         fmt::format("Ja – verschlüsselt gespeichert, Löschung nach {} Tagen", p.KeepDays));
  }
  body += "<div class=\"card\"><dl>\n" + facts + "</dl></div>\n";
  body +=
      "<p class=\"small\">Während der Fernwartung sehen Sie unten rechts einen Hinweis und können "
      "jederzeit beenden. Jede Übertragung wird protokolliert. <span "
      "id=\"countdown\"></span></p>\n";
  body +=
      "<div class=\"bar\"><button class=\"accent\" id=\"yes\">Annehmen</button>"
      "<button id=\"no\">Ablehnen</button></div>";
  // No element has the focus at the start: an Enter typed by chance accepts nothing.
  constexpr std::string_view script = R"JS(
let answered = false;
function give(ok) {
  if (answered) return;
  answered = true;
  clearInterval(timer);
  answer(ok);
}
document.getElementById('yes').addEventListener('click', () => give(true));
document.getElementById('no').addEventListener('click', () => give(false));
addEventListener('keydown', (e) => { if (e.key === 'Escape') give(false); });
let left = 60;
const line = document.getElementById('countdown');
function tick() {
  line.textContent = 'Ohne Antwort wird in ' + left + ' Sekunden abgelehnt.';
  if (left <= 0) give(false);
  left--;
}
const timer = setInterval(tick, 1000);
tick();
)JS";
  return page(body, script);
}

std::pair<std::string, int> noticePageHTML(bool canToggle, bool ctlOn, bool clipOn, bool filesOn,
                                           const rfbPeer& p) {
  const std::string w = htmlEscape(who(p));
  std::string body =
      "<div class=\"head\"><svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
      "aria-hidden=\"true\"><rect x=\"2\" y=\"4\" width=\"20\" height=\"13\" rx=\"2\" "
      "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\"/><path d=\"M8 20h8M12 17v3\" "
      "stroke=\"currentColor\" stroke-width=\"1.5\"/></svg><div><b>Fernwartung aktiv</b>"
      "<div class=\"sub\" id=\"line\">" +
      w + (p.ViewOnly ? " sieht Ihren Bildschirm." : " sieht und steuert Ihren Bildschirm.") +
      "</div></div></div>\n";
  int height = 132;
  if (p.Record) {
    body += "<div class=\"rec\"><span class=\"dot\"></span>Die Sitzung wird aufgezeichnet.</div>\n";
  }
  if (!p.ViewOnly && canToggle) {
    struct Sw {
      const char* label;
      const char* name;
      bool on;
    };
    std::vector<Sw> rows = {{"Maus und Tastatur", "control", ctlOn}};
    if (p.Clip) rows.push_back({"Zwischenablage", "clip", clipOn});
    if (p.Files) rows.push_back({"Dateien", "files", filesOn});
    body += "<h2>Zugriff erlauben</h2>\n<div class=\"card\">\n";
    for (const Sw& s : rows) {
      body += fmt::format(
          "<div class=\"row\"><span class=\"name\" id=\"l-{1}\">{0}</span><span class=\"state\">{2}"
          "</span><button class=\"switch\" role=\"switch\" aria-labelledby=\"l-{1}\" "
          "aria-checked=\"{3}\" data-name=\"{1}\"></button></div>\n",
          s.label, s.name, s.on ? "Ein" : "Aus", s.on ? "true" : "false");
    }
    body += "</div>\n";
    height = 160 + 41 * static_cast<int>(rows.size());
  }
  if (p.Record) height += 24;
  body += "<div class=\"bar\"><button class=\"red\" id=\"end\">Fernwartung beenden</button></div>";
  const std::string script = "const who = " + toJson(Json(who(p))) + ";\n" + R"JS(
document.getElementById('end').addEventListener('click', () => endSession());
for (const sw of document.querySelectorAll('.switch')) {
  sw.addEventListener('click', () => {
    const on = sw.getAttribute('aria-checked') !== 'true';
    sw.setAttribute('aria-checked', on ? 'true' : 'false');
    sw.parentElement.querySelector('.state').textContent = on ? 'Ein' : 'Aus';
    if (sw.dataset.name === 'control') {
      document.getElementById('line').textContent =
          who + (on ? ' sieht und steuert Ihren Bildschirm.' : ' sieht Ihren Bildschirm (Steuerung gesperrt).');
    }
    setPerm(sw.dataset.name, on);
  });
}
)JS";
  return {page(body, script), height};
}

std::string helperPageHTML() {
  const std::string body =
      "<div class=\"top\">Fernwartung – Hilfe vom IT-Support</div>\n"
      "<div class=\"box\" id=\"box\">Verbinde …</div>";
  constexpr std::string_view style = R"CSS(
body { padding: 0; }
.top { background: var(--accent); color: #ffffff; font-weight: 600; padding: 12px 20px; }
.box { padding: 16px 20px; }
.code { font-size: 32px; line-height: 40px; font-weight: 600; letter-spacing: 4px; margin: 8px 0; }
.ask { background: var(--warn); border-radius: 4px; padding: 8px 12px; margin: 8px 0 12px; }
.ok { color: var(--green); }
.pulse { display: inline-block; margin-right: 6px; animation: pulse 1.2s infinite; }
@keyframes pulse { 50% { opacity: .3; } }
.rec { color: var(--red); }
)CSS";
  constexpr std::string_view script = R"JS(
const esc = (s) => String(s ?? '').replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const box = document.getElementById('box');
let shown = '';
function render(s) {
  const st = s.state || '';
  let h = '';
  if (st === 'error') {
    h = '<p class="err">' + esc(s.message) + '</p>';
  } else if (st === 'waiting') {
    h = '<p>Nennen Sie Ihrem Techniker diesen Code:</p><div class="code">' + esc(s.code) +
        '</div><p>Warte auf den Techniker … Niemand kann ohne Ihre Zustimmung auf Ihren Bildschirm zugreifen.</p>';
  } else if (st === 'consent') {
    if (s.code) h += '<div class="code">' + esc(s.code) + '</div>';
    h += '<div class="ask"><b>' + esc(s.tech) + '</b>' + (s.techOrg ? ' (' + esc(s.techOrg) + ')' : '') +
        (s.viewOnly ? ' möchte Ihren Bildschirm <b>ansehen</b> (ohne Steuerung).' : ' möchte Ihren Bildschirm sehen und Maus und Tastatur steuern.');
    if (s.purpose) h += '<br>Grund: ' + esc(s.purpose);
    if (s.record) h += '<br><b>Die Sitzung wird aufgezeichnet</b> (verschlüsselt, Löschung nach ' + esc(s.keepDays) + ' Tagen).';
    if (s.maxMin) h += '<br>Höchstdauer ' + esc(s.maxMin) + ' Minuten. Sie können jederzeit beenden.';
    h += '</div><div class="bar"><button id="no">Ablehnen</button><button class="accent" id="yes">Zulassen</button></div>';
  } else if (st === 'active') {
    h = '<p class="ok"><span class="dot pulse"></span>' + esc(s.tech) + ' ist verbunden' +
        (s.viewing ? (s.viewOnly ? ' und sieht Ihren Bildschirm (ohne Steuerung).' : ' und sieht und steuert Ihren Bildschirm.') : '.') + '</p>';
    if (s.record) h += '<p class="rec">● Aufzeichnung läuft</p>';
    if (s.purpose) h += '<p>Grund: ' + esc(s.purpose) + '</p>';
    h += '<p>Sie können die Sitzung jederzeit beenden.</p><div class="bar"><button class="red" id="quit">Fernwartung beenden</button></div>';
  } else if (st === 'ended') {
    h = '<p>Die Fernwartung ist beendet.</p>' + (s.message ? '<p>' + esc(s.message) + '</p>' : '') +
        '<div class="bar"><button id="quit">Schließen</button></div>';
  } else {
    h = '<p>Verbindung zum IT-Support wird hergestellt …</p>';
  }
  if (st !== 'ended' && st !== 'error' && s.message) h += '<p class="err">' + esc(s.message) + '</p>';
  if (h === shown) return;
  shown = h;
  box.innerHTML = h;
  const on = (id, f) => { const b = document.getElementById(id); if (b) b.addEventListener('click', f); };
  on('yes', () => helperConsent(true));
  on('no', () => helperConsent(false));
  on('quit', () => helperQuit());
}
async function poll() {
  try { render(JSON.parse(await helperState())); } catch (e) {}
}
setInterval(poll, 400);
poll();
)JS";
  // A window of its own size, not one that follows its page: the box changes with the state.
  return page(body, script, style, false, "Pelkar – Fernwartung");
}

}  // namespace pelkar
