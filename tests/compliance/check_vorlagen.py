#!/usr/bin/env python3
"""Holds every document template to the frame all of them share.

Reads the templates as the program embeds them: from the generated source of the embedded set
(`--embedded FILE.cpp`, the bytes the binary serves), or, while writing, from a folder
(`--dir src/compliance/vorlagen`). Checks every file present; `--all` also requires the whole set.
Prints one German line per fault and exits 1 when there is any.
"""

import argparse
import os
import re
import sys

# The 30 templates stored with CR LF line ends; every other one uses LF.
CRLF = {
    "access-review.md", "aenderungsmanagement.md", "authentisierung.md", "avv.md",
    "bedrohungsinformationen.md", "berechtigungskonzept.md", "betriebskonzept.md",
    "beweissicherung.md", "cloud.md", "datenabfluss.md", "datensicherungskonzept.md",
    "datentraeger.md", "dokumentenlenkung.md", "dsb.md", "endgeraete.md", "entwicklung.md",
    "fernwartung.md", "haertung.md", "informationsuebertragung.md", "internes-audit.md",
    "it-nutzungsrichtlinie.md", "kapazitaet-redundanz.md", "klassifizierung.md",
    "kontakte-behoerden.md", "kontext.md", "korrekturmassnahmen.md", "kryptokonzept.md",
    "lieferanten.md", "loeschkonzept.md", "managementbewertung.md",
}

# Variables whose value is one or more table rows: each stands alone on its line.
TABLE_VARS = {"SystemTabelle", "NetzwerkTabelle", "AnschlussTabelle", "BenutzerTabelle",
              "LizenzTabelle", "FernwartungUnbeaufsichtigt"}

GUIDANCE = ["So gehen Sie beim Ausfüllen vor", "Häufige Feststellungen im Audit",
            "Mitgeltende Dokumente und Nachweise"]
SELFCHECK = "Prüffragen für das Audit (Selbstcheck)"
SELFCHECK_HEADER = ["Frage", "Nachweis", "erfüllt"]
VERSION_HEADER = ["Version", "Datum", "Änderung", "Freigegeben durch"]

# Closing sections. "version": "Freigabe" with the version table; "sign": "Freigabe" with
# signature lines; "ack": "Freigabe" with the version table, then the staff's acknowledgement;
# "none": no closing section, the file ends after the self-check.
CLOSING = {
    "version": ["Freigabe"], "sign": ["Freigabe"], "confirm": ["Bestätigung"],
    "signature": ["Unterschrift"], "ack": ["Freigabe", "Bestätigung der Kenntnisnahme"],
    "annex": ["Anlagen"], "none": [],
}

# File: (title, variables besides Kunde, Dienstleister and Datum, numbered sections,
# guidance sections, closing). "G" stands for Geschaeftsfuehrung.
T = {
    "access-review.md": ("Überprüfung der Zugriffsrechte (Access Review)",
                         "BenutzerTabelle Support", 6, True, "none"),
    "aenderungsmanagement.md": ("Verfahren Änderungsmanagement", "G", 6, True, "version"),
    "authentisierung.md": ("Authentisierungs- und Identitätskonzept (MFA, Kennwörter, Konten)",
                           "AnzahlBenutzer G MfaQuote", 6, True, "version"),
    "avv.md": ("Vertrag über die Auftragsverarbeitung (Art. 28 DSGVO)",
               "Backup DienstleisterAdresse G KundeAdresse", 12, False, "annex"),
    "bedrohungsinformationen.md": ("Bedrohungsinformationen (Threat Intelligence)",
                                   "AnzahlGeraete G Sicherheitswert Support", 6, True, "version"),
    "berechtigungskonzept.md": ("Berechtigungs- und Administrationskonzept",
                                "G Lizenzen MfaQuote Support", 7, True, "version"),
    "betriebskonzept.md": ("IT-Betriebskonzept und Leistungsbeschreibung",
                           "AnzahlBenutzer AnzahlGeraete AnzahlMobil Backup DienstleisterAdresse "
                           "DienstleisterKontakt DienstleisterTelefon Domain KundeAdresse Lizenzen "
                           "Standorte Support", 6, True, "confirm"),
    "beweissicherung.md": ("Bewertung von Ereignissen und Beweissicherung", "G", 6, True,
                           "version"),
    "cloud.md": ("Cloud-Sicherheitskonzept (Microsoft 365 und weitere Cloud-Dienste)",
                 "Backup Domain G Sicherheitswert", 5, True, "version"),
    "datenabfluss.md": ("Schutz vor Datenabfluss (Data Leakage Prevention)", "G", 5, True,
                        "version"),
    "datensicherungskonzept.md": ("Datensicherungskonzept", "Backup BackupTest G Support", 7,
                                  True, "version"),
    "datentraeger.md": ("Umgang mit Datenträgern", "G Support", 7, True, "version"),
    "dokumentenlenkung.md": ("Dokumentenlenkung und Kommunikation", "G Support", 8, True,
                             "version"),
    "dsb.md": ("Datenschutzbeauftragte/r – Prüfung der Benennungspflicht und Benennung",
               "AnzahlBenutzer G KundeAdresse", 6, True, "sign"),
    "endgeraete.md": ("Konzept Endgeräte- und Mobilgerätesicherheit",
                      "AnzahlGeraete AnzahlMobil G", 6, True, "version"),
    "entwicklung.md": ("Softwareentwicklung, Tests und Begründung der Nichtanwendbarkeit", "G", 4,
                       True, "sign"),
    "fernwartung.md": ("Richtlinie Fernwartung",
                       "DienstleisterTelefon FernwartungGrundlage FernwartungRegeln "
                       "FernwartungUnbeaufsichtigt", 8, True, "confirm"),
    "haertung.md": ("Konfigurations- und Härtungsstandard (Sicherheits-Baseline)",
                    "G Sicherheitswert", 6, True, "version"),
    "informationsuebertragung.md": (
        "Richtlinie Informationsübertragung (E-Mail, Dateiaustausch, Telefon)", "Domain G", 5,
        True, "version"),
    "internes-audit.md": ("Internes Audit – Programm und Bericht", "G Jahr", 4, True, "version"),
    "it-nutzungsrichtlinie.md": (
        "Richtlinie zur Nutzung der IT (inkl. mobiler Geräte und KI-Dienste)",
        "G Servicenummer Support", 10, True, "ack"),
    "kapazitaet-redundanz.md": ("Kapazitäts- und Verfügbarkeitsmanagement (Redundanz)",
                                "AnschlussTabelle Backup G Lizenzen", 5, True, "version"),
    "klassifizierung.md": ("Richtlinie Klassifizierung und Umgang mit Informationen", "G", 7,
                           True, "version"),
    "kontakte-behoerden.md": ("Kontakte zu Behörden und Interessengruppen",
                              "DienstleisterTelefon G Standorte Support", 6, True, "version"),
    "kontext.md": ("Kontext der Organisation, interessierte Parteien und Geltungsbereich des ISMS",
                   "AnzahlBenutzer AnzahlGeraete AnzahlMobil Backup Domain G KundeAdresse "
                   "Standorte", 6, False, "sign"),
    "korrekturmassnahmen.md": ("Abweichungen, Korrekturmaßnahmen und fortlaufende Verbesserung",
                               "Support", 6, True, "version"),
    "kryptokonzept.md": ("Kryptokonzept (Einsatz von Verschlüsselung)",
                         "AnzahlGeraete AnzahlMobil Backup Domain G", 7, True, "version"),
    "lieferanten.md": ("Lieferanten- und Dienstleistersteuerung", "G", 7, True, "version"),
    "loeschkonzept.md": ("Lösch- und Entsorgungskonzept", "G", 5, True, "version"),
    "managementbewertung.md": ("Managementbewertung der Informationssicherheit",
                               "BackupTest G Jahr MfaQuote Sicherheitswert", 4, True, "signature"),
    "mobiles-arbeiten.md": ("Richtlinie Mobiles Arbeiten und Homeoffice",
                            "AnzahlGeraete AnzahlMobil DienstleisterTelefon G MfaQuote Support", 6,
                            True, "version"),
    "netzplan.md": ("Netzwerkdokumentation und Netzplan",
                    "AnschlussTabelle AnzahlGeraete AnzahlMobil Backup Domain NetzwerkTabelle "
                    "Standorte", 9, True, "version"),
    "netzwerksicherheit.md": ("Netzwerksicherheitskonzept", "AnschlussTabelle G NetzwerkTabelle",
                              8, True, "version"),
    "nis2.md": ("NIS2-Betroffenheit, Registrierung und Pflichten der Geschäftsleitung",
                "Backup G MfaQuote", 6, True, "sign"),
    "notfallplan.md": ("Notfall- und Wiederanlaufplan IT",
                       "AnschlussTabelle Backup BackupTest DienstleisterTelefon G KundeAdresse "
                       "Support SystemTabelle", 7, False, "version"),
    "patchmanagement.md": ("Patch- und Schwachstellenmanagement", "AnzahlGeraete AnzahlMobil", 9,
                           False, "confirm"),
    "personalsicherheit.md": ("Personalsicherheit: Einstellung, Vertraulichkeit, Wechsel und "
                              "Austritt", "G Support", 8, True, "version"),
    "physische-sicherheit.md": ("Physische und umgebungsbezogene Sicherheit",
                                "G KundeAdresse Standorte", 9, True, "version"),
    "projekte.md": ("Informationssicherheit in Projekten", "G", 5, True, "version"),
    "protokollierung.md": ("Protokollierungs- und Überwachungskonzept", "G", 7, True, "version"),
    "rechtsregister.md": ("Register rechtlicher, behördlicher und vertraglicher Anforderungen",
                          "G", 5, False, "version"),
    "risikoanalyse.md": ("Risikoanalyse und Risikobehandlungsplan",
                         "Backup G MfaQuote SystemTabelle", 5, False, "sign"),
    "rollen.md": ("Rollen, Verantwortlichkeiten und Befugnisse in der Informationssicherheit",
                  "DienstleisterKontakt G Support", 5, False, "version"),
    "ruecksicherungstest.md": ("Protokoll Rücksicherungstest", "Backup BackupTest", 7, True,
                               "none"),
    "schadsoftware.md": ("Konzept Schutz vor Schadsoftware",
                         "Backup DienstleisterTelefon G Support", 5, True, "version"),
    "schulungsnachweis.md": ("Sensibilisierung und Schulung – Programm und Nachweis",
                             "G Jahr Support", 6, False, "confirm"),
    "sicherheitsleitlinie.md": ("Leitlinie zur Informationssicherheit",
                                "AnzahlBenutzer AnzahlGeraete AnzahlMobil DienstleisterKontakt "
                                "Domain G Jahr KundeAdresse MfaQuote Sicherheitswert Standorte "
                                "Support", 8, False, "sign"),
    "sicherheitsvorfall-prozess.md": ("Prozess Sicherheitsvorfälle und Meldewege",
                                      "Backup DienstleisterTelefon G Support", 7, True,
                                      "version"),
    "softwarefreigabe.md": ("Softwarefreigabe und -installation", "G Lizenzen Support", 6, True,
                            "version"),
    "toms-dienstleister.md": (
        "Technische und organisatorische Maßnahmen (Art. 32 DSGVO) des IT-Dienstleisters",
        "DienstleisterAdresse", 8, True, "none"),
    "unterauftragsverarbeiter.md": ("Liste der Unterauftragsverarbeiter",
                                    "Backup DienstleisterAdresse Jahr KundeAdresse", 6, True,
                                    "none"),
    "vvt.md": ("Verzeichnis von Verarbeitungstätigkeiten (Art. 30 Abs. 1 DSGVO)",
               "Backup G KundeAdresse", 3, True, "sign"),
    "wartung.md": ("Wartung und Lebenszyklus von IT-Geräten", "AnzahlGeraete AnzahlMobil Backup G",
                   5, True, "version"),
    "werte.md": ("Werteverzeichnis und Verantwortliche (Informationswerte)",
                 "AnzahlBenutzer AnzahlGeraete AnzahlMobil Backup Domain G Lizenzen", 6, True,
                 "version"),
    "ziele.md": ("Informationssicherheitsziele und Maßnahmenplanung",
                 "BackupTest G Jahr MfaQuote Sicherheitswert", 6, True, "version"),
}

PLACEHOLDER = re.compile(r"\{\{([^{}]*)\}\}")
NUMBERED = re.compile(r"^(\d+)\. \S")


def load_embedded(path):
    """Name → bytes from the generated source: each file is a run of "\\xHH" literals."""
    text = open(path, encoding="ascii").read()
    files = {}
    names = re.findall(r'files->addStatic\("vorlagen/([^"]+)", std::string_view\((kFile\d+),',
                       text)
    for name, sym in names:
        m = re.search(r"constexpr char " + sym + r"\[\] =\n((?:\s*\"[^\"]*\"\n?)+);", text)
        if not m:
            raise SystemExit(f"{path}: Inhalt von {name} nicht gefunden")
        hexes = re.findall(r"\\x([0-9a-f]{2})", m.group(1))
        files[name] = bytes(int(h, 16) for h in hexes)
    return files


def load_dir(path):
    return {n: open(os.path.join(path, n), "rb").read()
            for n in sorted(os.listdir(path)) if n.endswith(".md")}


def cells(line):
    s = line.strip()
    if not (s.startswith("|") and s.endswith("|")):
        return None
    return [c.strip() for c in s[1:-1].split("|")]


def check(name, data, faults):
    def fault(msg):
        faults.append(f"{name}: {msg}")

    if name not in T:
        fault("kein Dokument des Registers")
        return
    title, others, sections, guidance, closing = T[name]
    if data.startswith(b"\xef\xbb\xbf"):
        fault("beginnt mit einem Byte-Order-Mark")
    crlf = data.count(b"\r\n")
    lf = data.count(b"\n")
    if b"\r" in data.replace(b"\r\n", b""):
        fault("einzelnes CR ohne LF")
    want_crlf = name in CRLF
    if want_crlf and crlf != lf:
        fault(f"soll CR LF haben, aber {lf - crlf} von {lf} Zeilen enden mit LF")
    if not want_crlf and crlf:
        fault(f"soll LF haben, aber {crlf} Zeilen enden mit CR LF")
    if not data.endswith(b"\n"):
        fault("letzte Zeile ohne Zeilenende")
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as e:
        fault(f"kein UTF-8: {e}")
        return
    lines = text.replace("\r\n", "\n").split("\n")

    # Frame: H1, information block, the note quote, then the sections.
    if lines[0] != "# " + title:
        fault(f"erste Zeile ist nicht „# {title}“")
    if sum(1 for l in lines if l.startswith("# ")) != 1:
        fault("nicht genau eine Überschrift der Ebene 1")
    if any(l.startswith("####") for l in lines):
        fault("Überschrift tiefer als Ebene 3")
    if any(l.lstrip().startswith("```") for l in lines):
        fault("Codeblock außerhalb des Markdown-Umfangs")
    h2 = [(i, l[3:].strip()) for i, l in enumerate(lines) if l.startswith("## ")]
    first_h2 = h2[0][0] if h2 else len(lines)
    head = lines[1:first_h2]
    if not any(l.startswith("**") for l in head):
        fault("kein Informationsblock vor dem ersten Abschnitt")
    if not any(l.startswith("> Hinweis zu diesem Dokument:") for l in head):
        fault("kein Zitat „> Hinweis zu diesem Dokument:“ vor dem ersten Abschnitt")

    numbered = [t for _, t in h2 if NUMBERED.match(t)]
    numbers = [int(NUMBERED.match(t).group(1)) for t in numbered]
    if numbers != list(range(1, sections + 1)):
        fault(f"nummerierte Abschnitte {numbers}, erwartet 1 bis {sections}")

    titles = [t for _, t in h2]
    has_guidance = [g in titles for g in GUIDANCE]
    if guidance and not all(has_guidance):
        fault("Ausfüllhinweise fehlen: " + ", ".join(g for g, h in zip(GUIDANCE, has_guidance)
                                                     if not h))
    if not guidance and any(has_guidance):
        fault("hat Ausfüllhinweise, soll keine haben")

    if SELFCHECK not in titles:
        fault(f"Abschnitt „{SELFCHECK}“ fehlt")
    else:
        start = [i for i, t in h2 if t == SELFCHECK][0]
        body = []
        for l in lines[start + 1:]:
            if l.startswith("## "):
                break
            body.append(l)
        rows = [c for c in (cells(l) for l in body) if c is not None]
        if not rows or rows[0] != SELFCHECK_HEADER:
            fault("Selbstcheck ohne Kopf „| Frage | Nachweis | erfüllt |“")
        else:
            data_rows = [r for r in rows[1:] if not all(set(c) <= set("-: ") for c in r)]
            if not data_rows:
                fault("Selbstcheck ohne Fragen")
            if any(len(r) != 3 or r[2] != "☐" for r in data_rows):
                fault("Selbstcheck: jede Zeile hat drei Zellen und „☐“ in der letzten")

    want = CLOSING[closing]
    if want:
        tail = titles[-len(want):]
        if tail != want:
            fault(f"Schluss {tail}, erwartet {want}")
    elif titles and titles[-1] != SELFCHECK:
        fault(f"soll nach dem Selbstcheck enden, letzter Abschnitt „{titles[-1]}“")
    if closing in ("version", "sign", "ack"):
        start = [i for i, t in h2 if t == "Freigabe"]
        body = lines[start[-1] + 1:] if start else []
        end = next((k for k, l in enumerate(body) if l.startswith("## ")), len(body))
        body = body[:end]
        rows = [c for c in (cells(l) for l in body) if c is not None]
        has_table = bool(rows) and rows[0] == VERSION_HEADER
        if closing != "sign":
            if not has_table:
                fault("Freigabe ohne Versionstabelle „| Version | Datum | Änderung | "
                      "Freigegeben durch |“")
            elif len(rows) < 3 or rows[2][0] != "1.0" or rows[2][1] != "{{Datum}}" \
                    or "{{Dienstleister}}" not in "|".join(rows[2]):
                fault("erste Versionszeile ist nicht 1.0 vom {{Datum}} durch {{Dienstleister}}")
        else:
            if has_table:
                fault("Freigabe mit Versionstabelle, soll Unterschriftszeilen haben")
            if not any("____" in l for l in body):
                fault("Freigabe ohne Unterschriftszeile")
    elif any(cells(l) == VERSION_HEADER for l in lines):
        fault("Versionstabelle ohne Abschnitt „Freigabe“")
    if closing == "none" and name != "ruecksicherungstest.md":
        after = lines[[i for i, t in h2 if t == SELFCHECK][0]:] if SELFCHECK in titles else []
        if not any("____" in l and cells(l) is None for l in after):
            fault("endet ohne Unterschriftszeile nach dem Selbstcheck")

    # Placeholders: exactly the table's, table variables alone on their line.
    found = set(PLACEHOLDER.findall(text))
    expected = {"Geschaeftsfuehrung" if v == "G" else v for v in others.split()}
    expected |= {"Kunde", "Dienstleister"}
    if name != "managementbewertung.md":
        expected.add("Datum")
    if found != expected:
        missing = sorted(expected - found)
        extra = sorted(found - expected)
        fault(f"Platzhalter: fehlen {missing}, zu viel {extra}")
    if "{{" in PLACEHOLDER.sub("", text) or "}}" in PLACEHOLDER.sub("", text):
        fault("unvollständiger Platzhalter")
    for l in lines:
        for v in PLACEHOLDER.findall(l):
            if v in TABLE_VARS and l.strip() != "{{" + v + "}}":
                fault(f"{{{{{v}}}}} steht nicht allein in seiner Zeile")


def main():
    ap = argparse.ArgumentParser()
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--embedded")
    src.add_argument("--dir")
    ap.add_argument("--all", action="store_true")
    ap.add_argument("files", nargs="*", help="nur diese Vorlagen prüfen")
    args = ap.parse_args()
    files = load_embedded(args.embedded) if args.embedded else load_dir(args.dir)
    if args.files:
        files = {n: d for n, d in files.items() if n in args.files}
    faults = []
    for name, data in sorted(files.items()):
        check(name, data, faults)
    if args.all:
        for name in sorted(set(T) - set(files)):
            faults.append(f"{name}: fehlt")
        if len(T) != 55 or len(CRLF) != 30:
            faults.append("Tabelle der Vorlagen unvollständig")
        kinds = [v[4] for v in T.values()]
        if sum(1 for v in T.values() if v[3]) != 46 or kinds.count("version") + kinds.count("ack") != 38 \
                or kinds.count("sign") != 7:
            faults.append("Tabelle der Vorlagen: Ausfüllhinweise oder Schlussabschnitte falsch "
                          "gezählt")
    for f in faults:
        print(f)
    if not files:
        print("keine Vorlagen gefunden")
        return 1
    print(f"{len(files)} Vorlagen geprüft, {len(faults)} Fehler")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
