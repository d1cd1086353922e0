/*
 * Checks how a storage target is written to JSON and read back, including the exact error text for
 * values of the wrong type. The helper written gives the JSON text, and the round trip compares
 * two such texts.
 */
#include "m365backup/backend/target.h"

#include <gtest/gtest.h>

#include "mb_test.h"

namespace pelkar {
namespace {

using testing::errorOf;

std::string written(const mbStorageCfg& c) {
  std::string out;
  JsonWriter w(out);
  mbWriteStorageCfg(w, c);
  return out;
}

TEST(MbStorageCfg, WritesSetFieldsInOrderAndReadsThemBack) {
  mbStorageCfg empty;
  // The area is not part of the written form, so it comes back empty after reading. The kind is
  // written even when it is empty.
  empty.area = "sicherung";
  EXPECT_EQ(written(empty), R"({"kind":""})");

  // The values are given by position, so a new field in the struct shifts them.
  mbStorageCfg s3{"s3",
                  "",
                  "https://s3.example.test:9000",
                  "eu-central-1",
                  "eimer",
                  "AK",
                  "SK",
                  true,
                  "COMPLIANCE",
                  35,
                  "archiv"};
  const std::string text = written(s3);
  EXPECT_EQ(text,
            R"({"kind":"s3","endpoint":"https://s3.example.test:9000","region":"eu-central-1",)"
            R"("bucket":"eimer","accessKey":"AK","secretKey":"SK","pathStyle":true,)"
            R"("lockMode":"COMPLIANCE","lockDays":35})");
  const mbStorageCfg back = mbReadStorageCfg(parseJson(text));
  EXPECT_EQ(written(back), text);
  EXPECT_EQ(back.area, "");

  // Keys match without regard to case, an unknown key is ignored, and null leaves the default.
  const mbStorageCfg folded =
      mbReadStorageCfg(parseJson(R"({"KIND":"local","Path":"/srv/b","x":1,"bucket":null})"));
  EXPECT_EQ(folded.Kind, "local");
  EXPECT_EQ(folded.Path, "/srv/b");
  EXPECT_EQ(folded.Bucket, "");

  // A number in quotes is not converted.
  EXPECT_EQ(errorOf([] { mbReadStorageCfg(parseJson(R"({"lockDays":"35"})")); }),
            "Speicherziel: \"lockDays\" hat den falschen Typ");
  EXPECT_EQ(errorOf([] { mbReadStorageCfg(parseJson(R"({"pathStyle":1})")); }),
            "Speicherziel: \"pathStyle\" hat den falschen Typ");
  EXPECT_EQ(errorOf([] { mbReadStorageCfg(parseJson("[]")); }), "Speicherziel: kein JSON-Objekt");
}

}  // namespace
}  // namespace pelkar
