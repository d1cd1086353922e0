/*
 * Lays finished billing records out as accounting CSV and as a printable proof of service. Neither
 * builder computes prices: positions and totals are taken over as they are, and just minutes are
 * turned into hours for display. Both get the period text from monthDays, which turns the
 * exclusive month end into its last day. The PDF writes amounts through eur, with grouping and
 * currency sign, and quantities through deNum, without either.
 */
#include "msp/billing_docs.h"

#include <fmt/format.h>

#include <cmath>

#include "base/csv.h"
#include "base/local_time.h"
#include "base/text.h"
#include "render/pdf.h"

namespace pelkar {

namespace {

date::year_month_day calDay(const Time& t) {
  return date::year_month_day{date::floor<date::days>(toLocal(t))};
}

// The month's first and last day as "01.05.2024" and "31.05.2024".
std::pair<std::string, std::string> monthDays(const Month& m) {
  const auto first = calDay(m.from);
  // Month::to is already the first of the next month, so one day is taken off. Going through
  // sys_days lets the calendar find the length: 1 March 2024 gives 29.02.2024.
  const auto last = date::year_month_day{date::sys_days{calDay(m.to)} - date::days(1)};
  const auto de = [](const date::year_month_day& d) {
    return fmt::format("{:02}.{:02}.{:04}", unsigned(d.day()), unsigned(d.month()), int(d.year()));
  };
  return {de(first), de(last)};
}

// Unknown and empty types are labelled as by effort, which is also how billing() charges them.
std::string contractLabel(const std::string& type) {
  if (type == "flat") return "Pauschale (Managed Service)";
  if (type == "quota") return "Stundenkontingent";
  return "Nach Aufwand";
}

}  // namespace

std::string eur(double v) {
  std::string s = fmt::format("{:.2f}", v);
  std::string sign;
  // The sign is set aside because the grouping counts characters: "-123" has four, and would come
  // out as "-.123".
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  const size_t point = s.find('.');
  std::string whole = s.substr(0, point);
  const std::string frac = s.substr(point + 1);
  std::string grouped;
  for (size_t i = 0; i < whole.size(); ++i) {
    // A point goes in wherever a multiple of three digits remains: in "1234" three are left at
    // index 1, giving "1.234", while "123" gets none.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return sign + grouped + "," + frac + " €";
}

std::string billingCSV(const std::vector<billOrg>& recs, const Month& m) {
  // The flag marks a column as text or number. The calls for each row below must follow the same
  // order and kinds as these nine columns.
  CsvWriter csv({{"Kundennummer", true},
                 {"Kunde", true},
                 {"Rechnungs-E-Mail", true},
                 {"Leistungszeitraum", true},
                 {"Position", true},
                 {"Menge", false},
                 {"Einheit", true},
                 {"Einzelpreis netto", false},
                 {"Gesamt netto", false}});
  const auto [first, last] = monthDays(m);
  const std::string period = first + " - " + last;
  for (const billOrg& b : recs) {
    // One line for each position, with the customer's data repeated; a customer without positions
    // leaves no line.
    for (const billPos& p : b.Positions) {
      csv.text(b.Number).text(b.Name).text(b.Email).text(period).text(p.Text);
      csv.number(p.Qty).text(p.Unit).number(p.Price).number(p.Total);
      csv.endRow();
    }
  }
  return csv.take();
}

std::string billingPDF(const std::string& company, const billOrg& b, const Month& m,
                       const Time& today) {
  const std::string mm = monthLabel(m.from);
  pdfDoc d(company + " · Leistungsnachweis " + b.Name + " · " + mm);
  d.newPage();
  d.para("Leistungsnachweis " + mm, 18, true, pdfBlue);
  d.para(b.Number.empty() ? b.Name : b.Name + " · Kundennummer " + b.Number, 11, true, pdfBlack);
  const auto [first, last] = monthDays(m);
  d.para(fmt::format("Leistungszeitraum {} – {} · Vertragsart: {} · erstellt am {}", first, last,
                     contractLabel(b.Type), localDateDE(today)),
         9, false, pdfGray);
  d.heading("Positionen", 12);
  std::vector<std::vector<pdfCell>> rows;
  for (const billPos& p : b.Positions) {
    rows.push_back(
        {{p.Text}, {deNum(p.Qty) + " " + p.Unit}, {eur(p.Price)}, {eur(p.Total), {}, true}});
  }
  // Shows the record's own total instead of adding up again, so the document agrees with the list
  // and the month close.
  rows.push_back({{"Summe netto", {}, true}, {}, {}, {eur(b.Total), {}, true}});
  d.table({{"Position", 5}, {"Menge", 1.6}, {"Einzelpreis", 1.4}, {"Gesamt", 1.4}}, rows, 9);

  std::string hours = "Geleistet (abrechenbar): " + deNum(double(b.Minutes) / 60) + " Std.";
  if (b.QuotaMin >= 1) {
    hours += " · Kontingent: " + deNum(double(b.QuotaMin) / 60) + " Std.";
    if (b.OverMin >= 1) {
      hours += " · Mehraufwand: " + deNum(double(b.OverMin) / 60) + " Std.";
    } else {
      // The unused part of the quota: 600 agreed and 450 worked minutes show as "2,50 Std.".
      hours += " · Rest: " + deNum(double(b.QuotaMin - b.Minutes) / 60) + " Std.";
    }
  }
  if (b.FreeMin > 0) {
    hours += " · ohne Berechnung (Kulanz/intern): " + deNum(double(b.FreeMin) / 60) + " Std.";
  }
  d.para(hours, 9, false, pdfBlack);

  d.heading("Tätigkeitsnachweis", 12);
  if (b.Entries.empty()) {
    d.para("Keine erfassten Tätigkeiten im Zeitraum.", 9, false, pdfGray);
  } else {
    std::vector<std::vector<pdfCell>> entries;
    for (const billEntry& e : b.Entries) {
      // Unbilled entries are printed in gray and marked "o. B.", which the closing note explains;
      // their time is in FreeMin and not in the billable sum.
      const pdfColor c = e.Billable ? pdfBlack : pdfGray;
      const auto lt = toLocal(e.Date);
      const auto day = calDay(e.Date);
      // The local time less its own midnight leaves the time of day; using the UTC time here could
      // contradict the date printed beside it.
      const auto tod = date::make_time(lt - date::floor<date::days>(lt));
      std::string text(trimSpace(e.Text));
      // A text of nothing but blanks gets a dash, so that the cell does not look forgotten.
      if (text.empty()) text = "–";
      std::string h = deNum(double(e.Minutes) / 60);
      if (!e.Billable) h += " (o. B.)";
      entries.push_back(
          {{fmt::format("{:02}.{:02}. {:02}:{:02}", unsigned(day.day()), unsigned(day.month()),
                        tod.hours().count(), tod.minutes().count()),
            c},
           {e.Ticket + " " + e.Title, c},
           {text, c},
           {e.By, c},
           {h, c}});
    }
    d.table({{"Datum", 1.2}, {"Ticket", 3}, {"Tätigkeit", 3.6}, {"Techniker", 1.5}, {"Std.", 0.9}},
            entries, 8);
  }
  d.para(
      "Alle Beträge netto zzgl. gesetzlicher Umsatzsteuer. Dieser Leistungsnachweis ist keine "
      "Rechnung. o. B. = ohne Berechnung.",
      8, false, pdfGray);
  return d.bytes("Leistungsnachweis " + b.Name);
}

}  // namespace pelkar
