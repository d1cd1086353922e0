#!/usr/bin/env python3
"""Checks the help library's folder: every article by its key, title and category, the
length of each body, the notes and screen views across the library, and the links.

Run as: check_library.py <folder of the articles>
"""
import collections
import pathlib
import re
import sys
from urllib.parse import urlparse

LIBRARY = [
    ('win-akku', 'Akku länger nutzen (Energiesparen)', 'kc.win'),
    ('win-bildschirmfoto', 'Bildschirmfoto (Screenshot) erstellen', 'kc.win'),
    ('win-bitlocker-schluessel', 'Computer fragt nach dem BitLocker-Wiederherstellungsschlüssel', 'kc.win'),
    ('win-bluetooth', 'Bluetooth-Headset, -Maus oder -Tastatur verbinden', 'kc.win'),
    ('win-dateien-finden', 'Dateien und Programme schnell finden', 'kc.win'),
    ('win-diktieren', 'Text diktieren statt tippen', 'kc.win'),
    ('win-drucker', 'Drucker hinzufügen und Standarddrucker festlegen', 'kc.win'),
    ('win-fenster-anordnen', 'Fenster nebeneinander anordnen (Andocken)', 'kc.win'),
    ('win-hello-pin', 'Mit PIN, Gesicht oder Fingerabdruck anmelden (Windows Hello)', 'kc.win'),
    ('win-neustart', 'Hilft oft: Computer richtig neu starten', 'kc.win'),
    ('win-software', 'Software selbst installieren (Unternehmensportal)', 'kc.win'),
    ('win-speicherplatz', 'Speicherplatz freigeben', 'kc.win'),
    ('win-sperren', 'Bildschirm sperren, wenn Sie den Platz verlassen', 'kc.win'),
    ('win-standard-apps', 'Festlegen, mit welchem Programm Dateien öffnen', 'kc.win'),
    ('win-tastenkuerzel', 'Die wichtigsten Tastenkombinationen', 'kc.win'),
    ('win-ton-mikrofon', 'Kein Ton oder Mikrofon? Richtiges Headset auswählen', 'kc.win'),
    ('win-updates', 'Windows-Updates installieren und neu starten', 'kc.win'),
    ('win-virtuelle-desktops', 'Mehrere Desktops für mehr Ordnung', 'kc.win'),
    ('win-vpn', 'Mit dem Firmen-VPN verbinden', 'kc.win'),
    ('win-wlan', 'Mit einem WLAN verbinden', 'kc.win'),
    ('win-zweiter-bildschirm', 'Zweiten Bildschirm oder Beamer anschließen', 'kc.win'),
    ('win-zwischenablage', 'Mehrere Dinge kopieren: Zwischenablage-Verlauf', 'kc.win'),
    ('outlook-abwesenheit', 'Abwesenheitsnotiz (automatische Antworten) einrichten', 'kc.outlook'),
    ('outlook-freigegebenes-postfach', 'Freigegebenes Postfach (z. B. info@) anzeigen', 'kc.outlook'),
    ('outlook-grosse-dateien', 'Große Dateien versenden (Link statt Anhang)', 'kc.outlook'),
    ('outlook-handy', 'Outlook und Teams auf dem Smartphone einrichten', 'kc.outlook'),
    ('outlook-junk-quarantaene', 'E-Mail fehlt? Junk-Ordner und Quarantäne prüfen', 'kc.outlook'),
    ('outlook-kalender-teilen', 'Kalender für Kollegen freigeben', 'kc.outlook'),
    ('outlook-kontaktgruppe', 'Kontaktgruppe (eigener Verteiler) anlegen', 'kc.outlook'),
    ('outlook-regeln', 'E-Mails automatisch sortieren (Regeln)', 'kc.outlook'),
    ('outlook-signatur', 'E-Mail-Signatur einrichten', 'kc.outlook'),
    ('outlook-suchen', 'E-Mails schnell finden (Suche und Filter)', 'kc.outlook'),
    ('outlook-verschluesseln', 'Vertrauliche E-Mail verschlüsselt senden', 'kc.outlook'),
    ('outlook-welches', 'Neues oder klassisches Outlook – welches habe ich?', 'kc.outlook'),
    ('sec-fernwartung-anfrage', 'Fernwartung: Anfrage annehmen und beenden', 'kc.security'),
    ('sec-geraet-verloren', 'Notebook oder Handy verloren oder gestohlen', 'kc.security'),
    ('sec-gutes-kennwort', 'Ein gutes Kennwort wählen', 'kc.security'),
    ('sec-ki-tools', 'KI-Assistenten (Copilot, ChatGPT) und Firmendaten', 'kc.security'),
    ('sec-mfa-unerwartet', 'Unerwartete Anmeldeanfrage auf dem Handy – ablehnen!', 'kc.security'),
    ('sec-phishing-erkennen', 'Phishing-E-Mails erkennen', 'kc.security'),
    ('sec-phishing-melden', 'Verdächtige E-Mail melden', 'kc.security'),
    ('sec-privates-handy', 'Firmen-E-Mails auf dem privaten Handy', 'kc.security'),
    ('sec-qr-code', 'QR-Codes in E-Mails und auf Briefen (Quishing)', 'kc.security'),
    ('sec-telefonbetrug', 'Anruf vom angeblichen Microsoft-Support', 'kc.security'),
    ('sec-unterwegs', 'Unterwegs sicher arbeiten (Hotel, Bahn, Café)', 'kc.security'),
    ('sec-usb-gesperrt', 'USB-Stick wird nicht erkannt oder ist gesperrt', 'kc.security'),
    ('m365-kennwort-aendern', 'Kennwort ändern (Sie kennen das alte Kennwort)', 'kc.m365'),
    ('m365-kennwort-vergessen', 'Kennwort vergessen? Selbst zurücksetzen', 'kc.m365'),
    ('m365-kundenportal', 'Störung melden und Bearbeitungsstand verfolgen', 'kc.m365'),
    ('m365-mein-konto', 'Mein Konto prüfen: Anmeldungen, Geräte und Sicherheitsinfos', 'kc.m365'),
    ('m365-mfa-anmelden', 'Anmeldung mit dem Authenticator bestätigen', 'kc.m365'),
    ('m365-mfa-einrichten', 'Microsoft Authenticator einrichten (Anmeldung mit dem Handy)', 'kc.m365'),
    ('m365-neues-handy', 'Neues Smartphone: Authenticator umziehen', 'kc.m365'),
    ('m365-office-browser', 'Office im Browser nutzen (ohne Installation)', 'kc.m365'),
    ('m365-passkey', 'Passkey einrichten – Anmeldung ohne Kennwort und ohne Code', 'kc.m365'),
    ('teams-audio-test', 'Teams: Ton und Kamera testen', 'kc.teams'),
    ('teams-aufzeichnung', 'Teams: Besprechung aufzeichnen und Transkript erstellen', 'kc.teams'),
    ('teams-besprechung-planen', 'Teams-Besprechung planen und einladen', 'kc.teams'),
    ('teams-bildschirm-teilen', 'Teams: Bildschirm oder Präsentation teilen', 'kc.teams'),
    ('teams-dateien', 'Teams: Wo liegen die Dateien eines Teams?', 'kc.teams'),
    ('teams-hintergrund', 'Teams: Hintergrund unscharf machen oder ändern', 'kc.teams'),
    ('teams-kanal', 'Teams: Kanäle, Beiträge und Erwähnungen', 'kc.teams'),
    ('teams-status', 'Teams: Status und Statusmeldung setzen', 'kc.teams'),
    ('teams-wartebereich', 'Teams: Gäste aus dem Wartebereich hereinlassen', 'kc.teams'),
    ('excel-bedingte-formatierung', 'Excel: Zellen automatisch einfärben', 'kc.excel'),
    ('excel-dropdown', 'Excel: Auswahlliste (Dropdown) in einer Zelle', 'kc.excel'),
    ('excel-drucken', 'Excel: Auf eine Seite drucken', 'kc.excel'),
    ('excel-filter', 'Excel: Filtern und sortieren', 'kc.excel'),
    ('excel-fixieren', 'Excel: Überschriften beim Scrollen sichtbar halten', 'kc.excel'),
    ('excel-pivot', 'Excel: Auswertung mit PivotTable', 'kc.excel'),
    ('excel-tabelle', 'Excel: Liste als Tabelle formatieren', 'kc.excel'),
    ('excel-xverweis', 'Excel: Werte aus einer anderen Liste holen (XVERWEIS)', 'kc.excel'),
    ('onedrive-freigeben', 'OneDrive: Dateien sicher freigeben', 'kc.onedrive'),
    ('onedrive-geloescht', 'Gelöschte Datei wiederherstellen', 'kc.onedrive'),
    ('onedrive-ordnersicherung', 'OneDrive: Desktop, Dokumente und Bilder sichern', 'kc.onedrive'),
    ('onedrive-speicher', 'OneDrive: Speicherplatz sparen (Dateien bei Bedarf)', 'kc.onedrive'),
    ('onedrive-symbole', 'OneDrive: Was bedeuten die Symbole?', 'kc.onedrive'),
    ('onedrive-sync-problem', 'OneDrive synchronisiert nicht – was tun?', 'kc.onedrive'),
    ('onedrive-version', 'OneDrive/SharePoint: Ältere Version wiederherstellen', 'kc.onedrive'),
    ('word-aenderungen', 'Word: Änderungen nachverfolgen und annehmen', 'kc.word'),
    ('word-inhaltsverzeichnis', 'Word: Automatisches Inhaltsverzeichnis', 'kc.word'),
    ('word-kommentare', 'Word: Kommentare einfügen, beantworten und erledigen', 'kc.word'),
    ('word-pdf', 'Word, Excel, PowerPoint: Als PDF speichern', 'kc.word'),
    ('word-seitenzahlen', 'Word: Seitenzahlen, Kopf- und Fußzeile', 'kc.word'),
    ('word-serienbrief', 'Word: Serienbrief aus einer Excel-Liste', 'kc.word'),
    ('sp-explorer', 'SharePoint- und Teams-Dateien im Datei-Explorer anzeigen', 'kc.sharepoint'),
    ('sp-gemeinsam-bearbeiten', 'Gemeinsam an einem Dokument arbeiten', 'kc.sharepoint'),
]

NOTES = {"Tipp": 46, "Achtung": 23, "Hinweis": 34}
VIEWS = {"menueband": 23, "browser": 17, "fenster": 16, "tasten": 16, "dialog": 15,
         "taskleiste": 11, "handy": 7, "kontext": 7, "explorer": 2, "legende": 1}
HOSTS = ("microsoft.com", "microsoftonline.com", "microsoft365.com", "office.com",
         "cloud.microsoft")


def parse(raw):
    """The article as the program reads it: (header fields, body), or None."""
    text = raw.decode("utf-8")
    if text.startswith("\ufeff"):
        text = text[1:]
    text = text.replace("\r\n", "\n")
    if not text.startswith("---\n"):
        return None
    close = text.find("\n---\n", 3)
    if close < 0:
        return None
    head = {}
    for line in text[4:close].split("\n"):
        if ":" in line:
            name, value = line.split(":", 1)
            head[name.strip()] = value.strip()
    return head, text[close + 5:].strip()


def main():
    folder = pathlib.Path(sys.argv[1])
    faults = []
    notes = collections.Counter()
    views = collections.Counter()
    expected = {k: (t, c) for k, t, c in LIBRARY}
    files = sorted(p for p in folder.iterdir() if not p.name.startswith((".", "_")))
    seen = set()
    for path in files:
        key = path.name[:-3] if path.name.endswith(".md") else path.name
        art = parse(path.read_bytes())
        if art is None or not path.name.endswith(".md"):
            faults.append(f"{path.name}: kein Artikel")
            continue
        head, body = art
        if head.get("key") != key:
            faults.append(f"{path.name}: key {head.get('key')!r} passt nicht zum Dateinamen")
        if key not in expected:
            faults.append(f"{path.name}: unbekannter Schlüssel")
            continue
        seen.add(key)
        title, cat = expected[key]
        if head.get("title") != title:
            faults.append(f"{key}: Titel {head.get('title')!r} statt {title!r}")
        if head.get("category") != cat:
            faults.append(f"{key}: Kategorie {head.get('category')!r} statt {cat!r}")
        if not head.get("desc") or "\n" in head.get("desc", ""):
            faults.append(f"{key}: desc fehlt")
        kw = head.get("keywords", "")
        if not kw or kw != kw.lower():
            faults.append(f"{key}: keywords fehlen oder nicht klein geschrieben")
        if not 500 <= len(body) <= 2250:
            faults.append(f"{key}: Text hat {len(body)} Zeichen")
        lines = body.split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            m = re.match(r"^:::\s*(\w+)", line)
            if m:
                views[m.group(1).lower()] += 1
                j = i + 1
                while j < len(lines) and not re.match(r"^:::\s*$", lines[j]):
                    j += 1
                if j == len(lines):
                    faults.append(f"{key}: Ansicht {m.group(1)} nicht mit ::: geschlossen")
                i = j + 1
                continue
            m = re.match(r"^>\s*(\w+):", line)
            if m:
                notes[m.group(1)] += 1
            i += 1
        for url in re.findall(r"\]\(([^)\s]*)\)", body):
            host = urlparse(url).hostname or ""
            if not url.startswith("https://") or not any(host == h or host.endswith("." + h) for h in HOSTS):
                faults.append(f"{key}: Link {url}")
    for key in sorted(set(expected) - seen):
        faults.append(f"{key}: Artikel fehlt")
    if dict(notes) != NOTES:
        faults.append(f"Hinweise: {dict(notes)} statt {NOTES}")
    if dict(views) != VIEWS:
        faults.append(f"Ansichten: {dict(sorted(views.items()))} statt {VIEWS}")
    for f in faults:
        print(f)
    print(f"{len(seen)} von {len(LIBRARY)} Artikeln, {sum(notes.values())} Hinweise, "
          f"{sum(views.values())} Ansichten")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
