#pragma once
// Money as people type it on a licence, and the one rounding to cents that every amount of
// the billing goes through. Pure functions; safe from any thread.

#include <string_view>

namespace pelkar {

// A typed amount in euros: "€" and blanks dropped, then, when a comma is left, every "." is a
// thousands point and the comma the decimal point ("1.234,56 €" 1234.56, "1.234" 1.234).
// Only a plain decimal counts (one optional sign, digits with one optional point, an optional
// exponent); anything else, infinities, NaN, hex forms and values beyond the double range
// give 0, so no infinite price reaches a total.
double parseMoney(std::string_view text);

// round(x × 100) / 100 with halves away from zero, on doubles in exactly this order.
double roundCents(double x);

// Minutes as hours rounded to cents: round(m / 60 × 100) / 100.
double hoursOf(long long minutes);

}  // namespace pelkar
