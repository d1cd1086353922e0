#include "remote/device/chat_pick.h"

#include <atomic>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/popup.h"
#include "remote/device/windows.h"

namespace pelkar {
namespace {

constexpr const char* kChatTitle = "TOLVI Fernwartung – Chat";
constexpr const char* kPickTitle = "TOLVI Fernwartung – Datei senden";

constexpr std::string_view kChatStyle = R"CSS(
body { padding: 0; }
.chat { display: flex; flex-direction: column; height: 100vh; }
.top { padding: 12px 16px 8px; border-bottom: 1px solid var(--line); }
.log { flex: 1; overflow-y: auto; scrollbar-width: thin; padding: 8px 12px; display: flex;
  flex-direction: column; gap: 6px; user-select: text; -webkit-user-select: text; cursor: auto; }
.bubble { max-width: 80%; padding: 6px 10px; border-radius: 4px; align-self: flex-start;
  background: var(--card); border: 1px solid var(--line); overflow-wrap: anywhere;
  white-space: pre-wrap; }
.bubble.me { align-self: flex-end; background: var(--soft); border-color: var(--soft); }
.bubble .from { font-size: 12px; line-height: 16px; color: var(--sub); }
.send { display: flex; gap: 8px; padding: 8px 12px 12px; border-top: 1px solid var(--line); }
.send input { flex: 1; min-width: 0; height: 32px; padding: 0 8px; font: inherit;
  border: 1px solid var(--line); border-radius: 4px; background: var(--card); color: var(--text); }
.send button { min-width: 40px; width: 40px; padding: 0; display: flex; align-items: center;
  justify-content: center; }
)CSS";

constexpr std::string_view kChatScript = R"JS(
const log = document.getElementById('log');
const field = document.getElementById('msg');
let n = 0;
function add(line) {
  const b = document.createElement('div');
  b.className = line.me === true ? 'bubble me' : 'bubble';
  const from = document.createElement('div');
  from.className = 'from';
  from.textContent = String(line.from ?? '');
  const text = document.createElement('div');
  text.textContent = String(line.text ?? '');
  b.append(from, text);
  log.append(b);
}
async function step() {
  try {
    const lines = JSON.parse(await chatPoll(n));
    if (Array.isArray(lines) && lines.length) {
      for (const line of lines) {
        n++;
        add(line && typeof line === 'object' ? line : {});
      }
      log.scrollTop = log.scrollHeight;
    }
  } catch (e) {}
  setTimeout(step, 600);
}
document.getElementById('form').addEventListener('submit', (e) => {
  e.preventDefault();
  const t = field.value.trim();
  if (!t) return;
  field.value = '';
  Promise.resolve(chatSend(t)).catch(() => {});
});
field.focus();
step();
)JS";

constexpr std::string_view kPickStyle = R"CSS(
.file { display: flex; align-items: center; gap: 12px; }
.file svg { flex: none; }
.file .name { flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.progress { height: 4px; border-radius: 2px; background: var(--line); margin: 0 0 12px;
  overflow: hidden; }
.progress > div { height: 100%; width: 0; background: var(--accent); }
[hidden] { display: none !important; }
)CSS";

constexpr std::string_view kPickScript = R"JS(
const PART = 720000;
const MAX = MAXMB * 1048576;
const $ = (id) => document.getElementById(id);
let file = null;
function fail(t) {
  $('err').textContent = t;
  $('err').hidden = !t;
}
function bar(p) {
  $('fill').style.width = p + '%';
  $('fill').setAttribute('aria-valuenow', String(p));
}
$('browse').addEventListener('click', () => $('pick').click());
$('pick').addEventListener('change', () => {
  const f = $('pick').files[0];
  if (!f) return;
  fail('');
  $('name').textContent = f.name;
  $('name').classList.remove('sub');
  file = null;
  $('send').disabled = true;
  if (f.size > MAX) return fail('Die Datei ist größer als ' + MAXMB + ' MB.');
  if (f.size === 0) return fail('Die Datei ist leer.');
  file = f;
  $('send').disabled = false;
});
function base64(blob) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => { const s = String(r.result); resolve(s.slice(s.indexOf(',') + 1)); };
    r.onerror = () => reject(r.error);
    r.readAsDataURL(blob);
  });
}
$('send').addEventListener('click', async () => {
  if (!file) return;
  const f = file;
  file = null;
  $('send').disabled = true;
  $('browse').disabled = true;
  $('progress').hidden = false;
  const n = Math.ceil(f.size / PART);
  try {
    for (let i = 0; i < n; i++) {
      const b64 = await base64(f.slice(i * PART, (i + 1) * PART));
      await fileChunk(f.name, f.size, i, b64, i === n - 1);
      bar(Math.round((i + 1) * 100 / n));
    }
    await fileDone();
  } catch (e) {
    fail('Die Datei konnte nicht gesendet werden.');
  }
});
$('decline').addEventListener('click', () => fileDecline());
addEventListener('keydown', (e) => { if (e.key === 'Escape') fileDecline(); });
)JS";

}  // namespace

std::string chatPageHTML(const std::string& who) {
  const std::string name = who.empty() ? "Ihrem IT-Support" : htmlEscape(who);
  const std::string body =
      "<div class=\"chat\">\n<div class=\"top\"><b>Chat mit " + name +
      "</b><div class=\"small\">Der Verlauf wird zum Ticket gespeichert.</div></div>\n"
      "<div class=\"log\" id=\"log\" role=\"log\" aria-live=\"polite\"></div>\n"
      "<form class=\"send\" id=\"form\" autocomplete=\"off\"><input id=\"msg\" type=\"text\" "
      "maxlength=\"1000\" autocomplete=\"off\" placeholder=\"Nachricht schreiben\" "
      "aria-label=\"Nachricht\" autofocus><button type=\"submit\" class=\"accent\" "
      "title=\"Senden\" aria-label=\"Senden\"><svg width=\"16\" height=\"16\" viewBox=\"0 0 16 "
      "16\" aria-hidden=\"true\"><path d=\"M1.5 1.8 14.8 8 1.5 14.2 3.4 8.6H9V7.4H3.4z\" "
      "fill=\"currentColor\"/></svg></button></form>\n</div>";
  return devicePage(body, kChatScript, kChatStyle, false, kChatTitle);
}

void hostChatWindow(const std::string& who, std::function<std::string(int)> poll,
                    std::function<void(const std::string&)> send, std::stop_token close) {
  popupOpts o;
  o.Title = kChatTitle;
  o.HTML = chatPageHTML(who);
  o.W = 360;
  o.H = 480;
  o.Binds["chatPoll"] = bindFn([poll](int n) -> std::string { return poll ? poll(n) : "[]"; });
  o.Binds["chatSend"] = bindFn([send](std::string text) {
    const std::string_view t = trimSpace(text);
    if (!t.empty() && send) send(std::string(t));
  });
  o.Close = std::move(close);
  webPopup(std::move(o));
}

std::string filePickHTML(const std::string& who, int maxMB) {
  const std::string body = fmt::format(
      "<h1>Datei senden?</h1>\n<p><b>{}</b> möchte eine Datei von Ihrem Gerät erhalten. Sie "
      "wählen die Datei selbst aus – übertragen wird nur diese eine Datei<br>(höchstens {} MB). "
      "Name und Prüfsumme werden protokolliert.</p>\n"
      "<div class=\"card file\"><svg width=\"24\" height=\"24\" viewBox=\"0 0 24 24\" "
      "aria-hidden=\"true\"><path d=\"M6 2.75h8l4.25 4.25v14.25H6z M14 2.75V7h4.25\" "
      "fill=\"none\" stroke=\"currentColor\" stroke-width=\"1.5\" "
      "stroke-linejoin=\"round\"/></svg><span class=\"name sub\" id=\"name\">Keine Datei "
      "ausgewählt</span><button id=\"browse\">Durchsuchen …</button></div>\n"
      "<input type=\"file\" id=\"pick\" hidden>\n"
      "<div class=\"progress\" id=\"progress\" hidden><div id=\"fill\" role=\"progressbar\" "
      "aria-label=\"Fortschritt\" aria-valuemin=\"0\" aria-valuemax=\"100\" "
      "aria-valuenow=\"0\"></div></div>\n"
      "<p class=\"err\" id=\"err\" role=\"alert\" hidden></p>\n"
      "<div class=\"bar\"><button class=\"accent\" id=\"send\" disabled>Senden</button>"
      "<button id=\"decline\">Ablehnen</button></div>",
      who.empty() ? std::string("Ihr IT-Support") : htmlEscape(who), maxMB);
  const std::string script =
      "const MAXMB = " + std::to_string(maxMB) + ";\n" + std::string(kPickScript);
  return devicePage(body, script, kPickStyle, true, kPickTitle);
}

void filePickWindow(std::string html, std::stop_token cancel, filePickChunk chunk,
                    std::function<void()> decline) {
  // The one-shot closer: asked again, a stop source stays stopped.
  std::stop_source close;
  std::atomic<bool> finished{false};
  std::optional<std::stop_callback<std::function<void()>>> watcher;
  watcher.emplace(cancel, [&close] { close.request_stop(); });
  popupOpts o;
  o.Title = kPickTitle;
  o.HTML = std::move(html);
  o.W = 440;
  o.H = 360;
  o.Close = close.get_token();
  o.Binds["fileChunk"] = bindFn(
      [&chunk, &finished](std::string name, int64_t size, int idx, std::string b64, bool last) {
        if (chunk) chunk(name, size, idx, b64, last);
        if (last) finished = true;
      });
  o.Binds["fileDone"] = bindFn([&close] { close.request_stop(); });
  o.Binds["fileDecline"] = bindFn([&close] { close.request_stop(); });
  const bool shown = webPopup(std::move(o));
  close.request_stop();
  watcher.reset();
  if (shown && finished) return;
  if (decline) decline();
}

void hostFilePick(const std::string& who, int maxMB, std::stop_token cancel, filePickChunk chunk,
                  std::function<void()> decline) {
  filePickWindow(filePickHTML(who, maxMB), std::move(cancel), std::move(chunk), std::move(decline));
}

}  // namespace pelkar
