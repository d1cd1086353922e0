#!/usr/bin/python3
"""The EN 16931 and XRechnung 3.0 business rules that apply to a UBL invoice of this system,
as XPath checks and sums written from the published rule texts. Prints every broken rule
with its id and exits 1 when there is one; prints "ok" otherwise.

Usage: xrechnung_rules.py INVOICE.xml
"""
import re
import sys
from decimal import Decimal, InvalidOperation

from lxml import etree

NS = {
    "ubl": "urn:oasis:names:specification:ubl:schema:xsd:Invoice-2",
    "cac": "urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2",
    "cbc": "urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2",
}
XRECHNUNG_30 = "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0"
AMOUNTS = ["TaxAmount", "TaxableAmount", "LineExtensionAmount", "TaxExclusiveAmount",
           "TaxInclusiveAmount", "PayableAmount", "PriceAmount", "AllowanceTotalAmount",
           "ChargeTotalAmount", "PrepaidAmount", "PayableRoundingAmount"]

failures = []


def fail(rule, text):
    failures.append(f"[{rule}] {text}")


def nodes(ctx, path):
    return ctx.xpath(path, namespaces=NS)


def text(ctx, path):
    found = nodes(ctx, path)
    return found[0].text.strip() if found and found[0].text else ""


def need(rule, ctx, path, what):
    if not text(ctx, path):
        fail(rule, f"{what} fehlt ({path})")


def dec(ctx, path):
    t = text(ctx, path)
    try:
        return Decimal(t) if t else None
    except InvalidOperation:
        return None


def main(path):
    inv = etree.parse(path).getroot()
    if inv.tag != "{%s}Invoice" % NS["ubl"]:
        fail("UBL", "Wurzel ist kein ubl:Invoice")
        return
    seller = "cac:AccountingSupplierParty/cac:Party"
    buyer = "cac:AccountingCustomerParty/cac:Party"

    # Mandatory terms.
    need("BR-01", inv, "cbc:CustomizationID", "Spezifikationskennung")
    need("BR-02", inv, "cbc:ID", "Rechnungsnummer")
    need("BR-03", inv, "cbc:IssueDate", "Rechnungsdatum")
    need("BR-04", inv, "cbc:InvoiceTypeCode", "Rechnungsart")
    need("BR-05", inv, "cbc:DocumentCurrencyCode", "Währung")
    need("BR-06", inv, f"{seller}/cac:PartyLegalEntity/cbc:RegistrationName", "Name des Verkäufers")
    need("BR-07", inv, f"{buyer}/cac:PartyLegalEntity/cbc:RegistrationName", "Name des Käufers")
    if not nodes(inv, f"{seller}/cac:PostalAddress"):
        fail("BR-08", "Anschrift des Verkäufers fehlt")
    need("BR-09", inv, f"{seller}/cac:PostalAddress/cac:Country/cbc:IdentificationCode",
         "Land des Verkäufers")
    if not nodes(inv, f"{buyer}/cac:PostalAddress"):
        fail("BR-10", "Anschrift des Käufers fehlt")
    need("BR-11", inv, f"{buyer}/cac:PostalAddress/cac:Country/cbc:IdentificationCode",
         "Land des Käufers")
    need("BR-12", inv, "cac:LegalMonetaryTotal/cbc:LineExtensionAmount", "Summe der Positionen")
    need("BR-13", inv, "cac:LegalMonetaryTotal/cbc:TaxExclusiveAmount", "Summe ohne Steuer")
    need("BR-14", inv, "cac:LegalMonetaryTotal/cbc:TaxInclusiveAmount", "Summe mit Steuer")
    need("BR-15", inv, "cac:LegalMonetaryTotal/cbc:PayableAmount", "Zahlbetrag")
    lines = nodes(inv, "cac:InvoiceLine")
    if not lines:
        fail("BR-16", "keine Rechnungsposition")
    for i, line in enumerate(lines, 1):
        need("BR-21", line, "cbc:ID", f"Positionsnummer {i}")
        need("BR-22", line, "cbc:InvoicedQuantity", f"Menge der Position {i}")
        q = nodes(line, "cbc:InvoicedQuantity")
        if q and not q[0].get("unitCode"):
            fail("BR-23", f"Einheit der Position {i} fehlt")
        need("BR-24", line, "cbc:LineExtensionAmount", f"Nettobetrag der Position {i}")
        need("BR-25", line, "cac:Item/cbc:Name", f"Artikelname der Position {i}")
        need("BR-26", line, "cac:Price/cbc:PriceAmount", f"Nettopreis der Position {i}")
        price = dec(line, "cac:Price/cbc:PriceAmount")
        if price is not None and price < 0:
            fail("BR-27", f"Nettopreis der Position {i} negativ")

    # Sums.
    line_sum = sum((dec(line, "cbc:LineExtensionAmount") or Decimal(0)) for line in lines)
    total = dec(inv, "cac:LegalMonetaryTotal/cbc:LineExtensionAmount")
    if total is not None and total != line_sum:
        fail("BR-CO-10", f"Summe der Positionen {total} ≠ {line_sum}")
    excl = dec(inv, "cac:LegalMonetaryTotal/cbc:TaxExclusiveAmount")
    if excl is not None and total is not None and excl != total:
        fail("BR-CO-13", f"Summe ohne Steuer {excl} ≠ {total}")
    tax_totals = nodes(inv, "cac:TaxTotal[cbc:TaxAmount/@currencyID = ../cbc:DocumentCurrencyCode]")
    tax = dec(tax_totals[0], "cbc:TaxAmount") if tax_totals else None
    if tax_totals:
        subs = sum((dec(s, "cbc:TaxAmount") or Decimal(0))
                   for s in nodes(tax_totals[0], "cac:TaxSubtotal"))
        if tax != subs:
            fail("BR-CO-14", f"Steuerbetrag {tax} ≠ Summe der Teilbeträge {subs}")
    incl = dec(inv, "cac:LegalMonetaryTotal/cbc:TaxInclusiveAmount")
    if incl is not None and excl is not None and incl != excl + (tax or Decimal(0)):
        fail("BR-CO-15", f"Summe mit Steuer {incl} ≠ {excl} + {tax}")
    payable = dec(inv, "cac:LegalMonetaryTotal/cbc:PayableAmount")
    if payable is not None and incl is not None and payable != incl:
        fail("BR-CO-16", f"Zahlbetrag {payable} ≠ Summe mit Steuer {incl}")

    # VAT categories S and E.
    def line_cats(cat):
        return [line for line in lines
                if text(line, "cac:Item/cac:ClassifiedTaxCategory/cbc:ID") == cat]

    subtotals = nodes(inv, "cac:TaxTotal/cac:TaxSubtotal")
    for cat in ("S", "E"):
        cat_lines = line_cats(cat)
        cat_subs = [s for s in subtotals if text(s, "cac:TaxCategory/cbc:ID") == cat]
        # BR-S-02 / BR-E-02: a VAT id or a tax registration id of the seller.
        if cat_lines and not nodes(inv, f"{seller}/cac:PartyTaxScheme[cac:TaxScheme/cbc:ID='VAT' "
                                        f"or cac:TaxScheme/cbc:ID='FC']/cbc:CompanyID"):
            fail(f"BR-{cat}-02", "USt-IdNr. oder Steuernummer des Verkäufers fehlt")
        if cat_lines and not cat_subs:
            fail("BR-S-01" if cat == "S" else "BR-E-01", f"kein Steuer-Teilbetrag der Kategorie {cat}")
        for s in cat_subs:
            rate = dec(s, "cac:TaxCategory/cbc:Percent") or Decimal(0)
            base = sum((dec(line, "cbc:LineExtensionAmount") or Decimal(0)) for line in cat_lines
                       if (dec(line, "cac:Item/cac:ClassifiedTaxCategory/cbc:Percent") or 0) == rate)
            taxable = dec(s, "cbc:TaxableAmount")
            amount = dec(s, "cbc:TaxAmount")
            if cat == "S":
                if taxable != base:
                    fail("BR-S-08", f"Bemessungsgrundlage {taxable} ≠ {base} bei {rate} %")
                want = (taxable * rate / 100).quantize(Decimal("0.01"), rounding="ROUND_HALF_UP")
                if amount != want:
                    fail("BR-S-09", f"Steuerbetrag {amount} ≠ {want}")
            else:
                if taxable != base:
                    fail("BR-E-08", f"Bemessungsgrundlage {taxable} ≠ {base}")
                if amount != 0:
                    fail("BR-E-09", f"Steuerbetrag {amount} ≠ 0")
                if not text(s, "cac:TaxCategory/cbc:TaxExemptionReason") and not text(
                        s, "cac:TaxCategory/cbc:TaxExemptionReasonCode"):
                    fail("BR-E-10", "Befreiungsgrund fehlt")
        for line in cat_lines:
            pct = dec(line, "cac:Item/cac:ClassifiedTaxCategory/cbc:Percent")
            if cat == "E" and pct != 0:
                fail("BR-E-05", f"Steuersatz {pct} einer befreiten Position ≠ 0")
            if cat == "S" and not (pct and pct > 0):
                fail("BR-S-05", f"Steuersatz {pct} einer Standardposition ≤ 0")

    # German rules.
    if not nodes(inv, "cac:PaymentMeans"):
        fail("BR-DE-1", "Zahlungsanweisungen fehlen")
    if not nodes(inv, f"{seller}/cac:Contact"):
        fail("BR-DE-2", "Kontakt des Verkäufers fehlt")
    need("BR-DE-3", inv, f"{seller}/cac:PostalAddress/cbc:CityName", "Ort des Verkäufers")
    need("BR-DE-4", inv, f"{seller}/cac:PostalAddress/cbc:PostalZone", "PLZ des Verkäufers")
    need("BR-DE-5", inv, f"{seller}/cac:Contact/cbc:Name", "Kontaktname des Verkäufers")
    need("BR-DE-6", inv, f"{seller}/cac:Contact/cbc:Telephone", "Telefon des Verkäufers")
    need("BR-DE-7", inv, f"{seller}/cac:Contact/cbc:ElectronicMail", "E-Mail des Verkäufers")
    need("BR-DE-8", inv, f"{buyer}/cac:PostalAddress/cbc:CityName", "Ort des Käufers")
    need("BR-DE-9", inv, f"{buyer}/cac:PostalAddress/cbc:PostalZone", "PLZ des Käufers")
    need("BR-DE-15", inv, "cbc:BuyerReference", "Käuferreferenz")
    if not nodes(inv, f"{seller}/cac:PartyTaxScheme/cbc:CompanyID"):
        fail("BR-DE-16", "USt-IdNr. oder Steuernummer des Verkäufers fehlt")
    if text(inv, "cbc:CustomizationID") != XRECHNUNG_30:
        fail("BR-DE-21", f"Spezifikationskennung {text(inv, 'cbc:CustomizationID')!r}")
    for pm in nodes(inv, "cac:PaymentMeans"):
        if text(pm, "cbc:PaymentMeansCode") == "58":
            iban = text(pm, "cac:PayeeFinancialAccount/cbc:ID")
            if not re.fullmatch(r"[A-Z]{2}[0-9]{2}[A-Z0-9]{11,30}", iban):
                fail("BR-DE-23", f"IBAN fehlt oder ist ungültig: {iban!r}")

    # Electronic addresses.
    for rule, party in (("BR-62", seller), ("BR-63", buyer)):
        for e in nodes(inv, f"{party}/cbc:EndpointID"):
            if not e.get("schemeID"):
                fail(rule, "elektronische Adresse ohne schemeID")

    # At most two decimals.
    for el in inv.iter():
        if isinstance(el.tag, str) and el.tag.startswith("{%s}" % NS["cbc"]) and \
                etree.QName(el).localname in AMOUNTS:
            if not re.fullmatch(r"-?\d+(\.\d{1,2})?", (el.text or "").strip()):
                fail("BR-DEC", f"{etree.QName(el).localname} {el.text!r} hat mehr als zwei Nachkommastellen")


if __name__ == "__main__":
    main(sys.argv[1])
    for f in failures:
        print(f)
    if failures:
        sys.exit(1)
    print("ok")
