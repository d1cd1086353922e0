#include "msp/xrechnung.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cmath>
#include <memory>

#include "base/local_time.h"
#include "base/tables.h"
#include "base/text.h"
#include "msp/money.h"
#include "store/store.h"

namespace pelkar {

namespace {

std::unique_ptr<const re2::RE2>& zipCityRe() {
  static std::unique_ptr<const re2::RE2> re;
  return re;
}

// The eight seller settings an invoice cannot go without, with the label the refusal names.
struct SellerKey {
  std::string_view key;
  std::string_view label;
};
constexpr SellerKey kSellerKeys[] = {
    {"companyName", "Firmenname"},
    {"sellerStreet", "Straße"},
    {"sellerZip", "PLZ"},
    {"sellerCity", "Ort"},
    {"sellerEmail", "E-Mail"},
    {"sellerPhone", "Telefon"},
    {"sellerContact", "Ansprechpartner"},
    {"sellerIban", "IBAN"},
};

std::string setting(const Tx& tx, std::string_view key) {
  return std::string(trimSpace(tx.SettingStr(key, "")));
}

std::string noBlanks(std::string_view s) {
  return replaceAll(s, " ", "");
}

// One element per line, two blanks a level. Every leaf value goes through xmlEscapeText, so
// nothing stored reaches the document unescaped.
class XmlLines {
 public:
  void open(std::string_view tag, std::string_view attr = {}) {
    line(fmt::format("<{}{}>", tag, attr));
    ++depth_;
  }
  void close(std::string_view tag) {
    --depth_;
    line(fmt::format("</{}>", tag));
  }
  void leaf(std::string_view tag, std::string_view value, std::string_view attr = {}) {
    line(fmt::format("<{}{}>{}</{}>", tag, attr, xmlEscapeText(value), tag));
  }
  void money(std::string_view tag, double v) {
    line(fmt::format("<{} currencyID=\"EUR\">{}</{}>", tag, amt(v), tag));
  }
  void raw(std::string_view text) { out_ += text; }
  std::string take() { return std::move(out_); }

 private:
  void line(std::string_view s) {
    out_.append(size_t(depth_) * 2, ' ');
    out_ += s;
    out_ += '\n';
  }
  std::string out_;
  int depth_ = 0;
};

std::string isoDate(const date::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

std::string unitCode(const std::string& unit) {
  if (unit.starts_with("Std")) return "HUR";
  if (unit.starts_with("Monat")) return "MON";
  return "C62";
}

}  // namespace

void buildZipCity() {
  zipCityRe() = mustCompile(R"(^(?:D-)?(\d{5})\s+(.+)$)");
}

Address splitAddress(std::string_view text) {
  std::vector<std::string> lines;
  const std::string s = replaceAll(text, ",", "\n");
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view l = trimSpace(std::string_view(s).substr(start, end - start));
    if (!l.empty()) lines.emplace_back(l);
    start = end + 1;
  }
  Address a;
  if (lines.empty()) return a;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string zip, city;
    if (RE2::FullMatch(lines[i], *zipCityRe(), &zip, &city)) {
      a.zip = zip;
      a.city = city;
      if (i > 0) a.street = lines[i - 1];
      return a;
    }
  }
  a.street = lines.front();
  return a;
}

std::string amt(double v) {
  return fmt::format("{:.2f}", roundCents(v));
}

std::string qtyStr(double v) {
  std::string s = fmt::format("{:.4f}", v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

XRechnung buildXRechnung(Tx& tx, const Obj& org, const billOrg& b, const Month& m) {
  XRechnung x;
  for (const SellerKey& k : kSellerKeys) {
    if (setting(tx, k.key).empty())
      x.missing.push_back("Rechnungssteller: " + std::string(k.label));
  }
  const std::string vatId = setting(tx, "sellerVatId");
  const std::string taxNo = setting(tx, "sellerTaxNo");
  if (vatId.empty() && taxNo.empty()) {
    x.missing.emplace_back("Rechnungssteller: USt-IdNr. oder Steuernummer");
  }
  const Address addr = splitAddress(org.S("address"));
  if (addr.zip.empty() || addr.city.empty()) {
    x.missing.emplace_back("Kunde: Anschrift (Straße, darunter „PLZ Ort“)");
  }
  std::string buyerMail = org.S("billingEmail");
  if (buyerMail.empty()) buyerMail = org.S("email");
  if (buyerMail.find('@') == std::string::npos) x.missing.emplace_back("Kunde: Rechnungs-E-Mail");
  if (b.Positions.empty() || !(b.Total > 0)) {
    x.missing.emplace_back("keine Positionen in diesem Monat");
  }
  if (!b.Closed.is_object()) {
    x.missing.emplace_back("Monat erst abschließen (vergibt die Rechnungsnummer)");
  } else {
    // The number stands for the amount of the close: an invoice under it with another total
    // would be a second invoice with the same number.
    const Json* total = memberValue(b.Closed, "total");
    const double closed = total && total->is_number() ? total->get<double>() : 0;
    if (std::llround(closed * 100) != std::llround(b.Total * 100)) {
      x.missing.emplace_back(
          "Abrechnung seit dem Abschluss geändert – Monat wieder öffnen und neu abschließen");
    }
  }
  if (!x.missing.empty()) return x;

  const auto at = b.Closed.find("invoiceNo");
  if (at != b.Closed.end() && at->is_string() && !at->get_ref<const std::string&>().empty()) {
    x.number = at->get<std::string>();
  } else {
    x.number = invoiceNo(tx, *tx.Mut(&org), m.key);
  }
  Time issued = tx.now();
  if (auto a = b.Closed.find("at"); a != b.Closed.end() && a->is_string()) {
    if (auto t = parseRFC3339(a->get<std::string>())) issued = *t;
  }
  const auto issueDay = date::year_month_day{date::floor<date::days>(toLocal(issued))};
  const int64_t days = tx.SettingInt("paymentDays", 14);
  const auto dueDay = date::year_month_day{date::sys_days{issueDay} + date::days(days)};
  const auto first = date::year_month_day{date::floor<date::days>(toLocal(m.from))};
  const auto last = date::year_month_day{date::floor<date::days>(toLocal(m.to)) - date::days(1)};

  double net = 0;
  for (const billPos& p : b.Positions) net += roundCents(p.Total);
  net = roundCents(net);
  const int64_t rate = tx.SettingInt("vatRate", 19);
  const double tax = std::round(double(rate) * net / 100 * 100) / 100;
  const std::string cat = rate == 0 ? "E" : "S";

  std::string buyerRef(trimSpace(org.S("buyerReference")));
  if (buyerRef.empty()) buyerRef = org.S("customerNumber");
  if (buyerRef.empty()) buyerRef = org.S("displayName");
  const std::string company = setting(tx, "companyName");
  std::string country = setting(tx, "sellerCountry");
  if (country.empty()) country = "DE";

  XmlLines w;
  w.raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  w.open("ubl:Invoice",
         " xmlns:ubl=\"urn:oasis:names:specification:ubl:schema:xsd:Invoice-2\" "
         "xmlns:cac=\"urn:oasis:names:specification:ubl:schema:xsd:CommonAggregateComponents-2\" "
         "xmlns:cbc=\"urn:oasis:names:specification:ubl:schema:xsd:CommonBasicComponents-2\"");
  w.leaf("cbc:CustomizationID",
         "urn:cen.eu:en16931:2017#compliant#urn:xeinkauf.de:kosit:xrechnung_3.0");
  w.leaf("cbc:ProfileID", "urn:fdc:peppol.eu:2017:poacc:billing:01:1.0");
  w.leaf("cbc:ID", x.number);
  w.leaf("cbc:IssueDate", isoDate(issueDay));
  w.leaf("cbc:DueDate", isoDate(dueDay));
  w.leaf("cbc:InvoiceTypeCode", "380");
  w.leaf("cbc:Note", fmt::format("Leistungszeitraum {}. Einzelnachweis siehe Leistungsnachweis.",
                                 monthLabel(m.from)));
  w.leaf("cbc:DocumentCurrencyCode", "EUR");
  w.leaf("cbc:BuyerReference", buyerRef);
  w.open("cac:InvoicePeriod");
  w.leaf("cbc:StartDate", isoDate(first));
  w.leaf("cbc:EndDate", isoDate(last));
  w.close("cac:InvoicePeriod");

  w.open("cac:AccountingSupplierParty");
  w.open("cac:Party");
  w.leaf("cbc:EndpointID", setting(tx, "sellerEmail"), " schemeID=\"EM\"");
  w.open("cac:PartyName");
  w.leaf("cbc:Name", company);
  w.close("cac:PartyName");
  w.open("cac:PostalAddress");
  w.leaf("cbc:StreetName", setting(tx, "sellerStreet"));
  w.leaf("cbc:CityName", setting(tx, "sellerCity"));
  w.leaf("cbc:PostalZone", setting(tx, "sellerZip"));
  w.open("cac:Country");
  w.leaf("cbc:IdentificationCode", country);
  w.close("cac:Country");
  w.close("cac:PostalAddress");
  const auto taxScheme = [&](const std::string& id, std::string_view scheme) {
    w.open("cac:PartyTaxScheme");
    w.leaf("cbc:CompanyID", id);
    w.open("cac:TaxScheme");
    w.leaf("cbc:ID", scheme);
    w.close("cac:TaxScheme");
    w.close("cac:PartyTaxScheme");
  };
  if (!vatId.empty()) taxScheme(noBlanks(vatId), "VAT");
  if (!taxNo.empty()) taxScheme(taxNo, "FC");
  w.open("cac:PartyLegalEntity");
  w.leaf("cbc:RegistrationName", company);
  if (const std::string reg = setting(tx, "sellerRegister"); !reg.empty()) {
    w.leaf("cbc:CompanyID", reg);
  }
  w.close("cac:PartyLegalEntity");
  w.open("cac:Contact");
  w.leaf("cbc:Name", setting(tx, "sellerContact"));
  w.leaf("cbc:Telephone", setting(tx, "sellerPhone"));
  w.leaf("cbc:ElectronicMail", setting(tx, "sellerEmail"));
  w.close("cac:Contact");
  w.close("cac:Party");
  w.close("cac:AccountingSupplierParty");

  w.open("cac:AccountingCustomerParty");
  w.open("cac:Party");
  w.leaf("cbc:EndpointID", buyerMail, " schemeID=\"EM\"");
  if (const std::string no = org.S("customerNumber"); !no.empty()) {
    w.open("cac:PartyIdentification");
    w.leaf("cbc:ID", no);
    w.close("cac:PartyIdentification");
  }
  w.open("cac:PostalAddress");
  if (!addr.street.empty()) w.leaf("cbc:StreetName", addr.street);
  w.leaf("cbc:CityName", addr.city);
  w.leaf("cbc:PostalZone", addr.zip);
  w.open("cac:Country");
  w.leaf("cbc:IdentificationCode", "DE");
  w.close("cac:Country");
  w.close("cac:PostalAddress");
  if (const std::string id = noBlanks(org.S("buyerVatId")); !id.empty()) taxScheme(id, "VAT");
  w.open("cac:PartyLegalEntity");
  w.leaf("cbc:RegistrationName", org.S("displayName"));
  w.close("cac:PartyLegalEntity");
  w.close("cac:Party");
  w.close("cac:AccountingCustomerParty");

  w.open("cac:PaymentMeans");
  w.leaf("cbc:PaymentMeansCode", "58");
  w.leaf("cbc:PaymentID", x.number);
  w.open("cac:PayeeFinancialAccount");
  w.leaf("cbc:ID", noBlanks(toUpper(setting(tx, "sellerIban"))));
  w.leaf("cbc:Name", company);
  if (const std::string bic = setting(tx, "sellerBic"); !bic.empty()) {
    w.open("cac:FinancialInstitutionBranch");
    w.leaf("cbc:ID", noBlanks(bic));
    w.close("cac:FinancialInstitutionBranch");
  }
  w.close("cac:PayeeFinancialAccount");
  w.close("cac:PaymentMeans");

  w.open("cac:PaymentTerms");
  w.leaf("cbc:Note",
         fmt::format("Zahlbar ohne Abzug bis {:02}.{:02}.{:04} ({} Tage).", unsigned(dueDay.day()),
                     unsigned(dueDay.month()), int(dueDay.year()), days));
  w.close("cac:PaymentTerms");

  const auto category = [&](std::string_view tag, bool reason) {
    w.open(tag);
    w.leaf("cbc:ID", cat);
    w.leaf("cbc:Percent", qtyStr(double(rate)));
    if (reason && rate == 0) {
      w.leaf("cbc:TaxExemptionReason",
             "Kein Ausweis von Umsatzsteuer, da Kleinunternehmer gemäß § 19 UStG");
    }
    w.open("cac:TaxScheme");
    w.leaf("cbc:ID", "VAT");
    w.close("cac:TaxScheme");
    w.close(tag);
  };
  w.open("cac:TaxTotal");
  w.money("cbc:TaxAmount", tax);
  w.open("cac:TaxSubtotal");
  w.money("cbc:TaxableAmount", net);
  w.money("cbc:TaxAmount", tax);
  category("cac:TaxCategory", true);
  w.close("cac:TaxSubtotal");
  w.close("cac:TaxTotal");

  w.open("cac:LegalMonetaryTotal");
  w.money("cbc:LineExtensionAmount", net);
  w.money("cbc:TaxExclusiveAmount", net);
  w.money("cbc:TaxInclusiveAmount", tax + net);
  w.money("cbc:PayableAmount", tax + net);
  w.close("cac:LegalMonetaryTotal");

  int n = 0;
  for (const billPos& p : b.Positions) {
    w.open("cac:InvoiceLine");
    w.leaf("cbc:ID", std::to_string(++n));
    w.leaf("cbc:InvoicedQuantity", qtyStr(p.Qty),
           fmt::format(" unitCode=\"{}\"", unitCode(p.Unit)));
    w.money("cbc:LineExtensionAmount", p.Total);
    w.open("cac:Item");
    w.leaf("cbc:Name", p.Text);
    category("cac:ClassifiedTaxCategory", false);
    w.close("cac:Item");
    w.open("cac:Price");
    w.money("cbc:PriceAmount", p.Price);
    w.close("cac:Price");
    w.close("cac:InvoiceLine");
  }
  w.close("ubl:Invoice");
  x.doc = w.take();
  return x;
}

}  // namespace pelkar
