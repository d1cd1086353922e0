// The summary of a raw message: decoded subject, sender, every recipient, the date in UTC,
// and what stays empty when a part does not read.

#include <gtest/gtest.h>

#include "base/mail/summary.h"

namespace pelkar {
namespace {

TEST(MailSummary, HeadersOfAMessage) {
  const mbParsed p = mbParseMail(
      "From: =?utf-8?q?J=C3=BCrgen?= <Juergen@Example.COM>\r\n"
      "To: a@x.example, \"B\" <B@x.example>\r\nCc: c@x.example\r\nBcc: d@x.example\r\n"
      "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe?= aus Bonn\r\n"
      "Date: Tue, 10 Mar 2026 14:30:15 +0100 (CET)\r\n\r\nText\r\n");
  EXPECT_EQ(p.Subject, "Grüße aus Bonn");
  EXPECT_EQ(p.From, "juergen@example.com");
  EXPECT_EQ(p.To,
            (std::vector<std::string>{"a@x.example", "b@x.example", "c@x.example", "d@x.example"}));
  EXPECT_EQ(formatRFC3339(p.Date), "2026-03-10T13:30:15Z");
}

TEST(MailSummary, WhatDoesNotReadStaysEmpty) {
  const mbParsed bad = mbParseMail("kein Kopf\r\n");
  EXPECT_TRUE(bad.Subject.empty() && bad.From.empty() && bad.To.empty());
  EXPECT_TRUE(bad.Date.isZero());

  const mbParsed odd = mbParseMail(
      "From: a@x.example, b@x.example\r\nTo: <<kaputt\r\nCc: c@x.example\r\n"
      "Subject: =?x-unbekannt?q?abc?=\r\nDate: gestern\r\n\r\n");
  EXPECT_EQ(odd.From, "a@x.example, b@x.example") << "not a single address: the header text";
  EXPECT_EQ(odd.To, std::vector<std::string>{"c@x.example"});
  EXPECT_EQ(odd.Subject, "=?x-unbekannt?q?abc?=");
  EXPECT_TRUE(odd.Date.isZero());
}

TEST(MailSummary, Dates) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tue, 10 Mar 2026 14:30:15 +0000", "2026-03-10T14:30:15Z"},
      {"10 Mar 2026 14:30 -0230", "2026-03-10T17:00:00Z"},
      {"Sat, 1 Jan 2000 00:00:00 GMT", "2000-01-01T00:00:00Z"},
      {"Mon, 02 Jan 06 15:04:05 PST", "2006-01-02T23:04:05Z"},
      {"Tue, 31 Feb 2026 10:00:00 +0000", ""},
      {"Tue, 10 Foo 2026 10:00:00 +0000", ""},
      {"Tue, 10 Mar 2026 25:00:00 +0000", ""},
      {"Tue, 10 Mar 2026 10:00:00 Europe", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const auto t = parseMailDate(in);
    EXPECT_EQ(t ? formatRFC3339(*t) : "", want) << in;
  }
}

}  // namespace
}  // namespace pelkar
