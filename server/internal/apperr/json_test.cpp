/*
 * Checks the exact JSON text of single values, parameter sets and field problems. Results go
 * through one helper that folds success and failure into a string, so refused values such as NaN
 * are compared the same way as good ones. A value passed directly to MarshalParamValue skips the
 * checks and the UTC conversion of NewParams, which is why a time keeps its offset there but not
 * in a parameter set.
 */
#include "server/internal/apperr/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace veltrano::apperr {
namespace {

std::string Json(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Text(); }

TEST(Json, ParamValues) {
  struct Case {
    const char* label;
    ParamValue value;
    std::string json;
  };
  const Case cases[] = {
      {"true", true, "true"},
      {"int", -42, "-42"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"whole float", 1.0, "1"},
      {"float", 0.1, "0.1"},
      {"float32 keeps its own shortest form", 0.1f, "0.1"},
      {"small float", 1e-7, "1e-7"},
      {"small float32", 1e-7f, "1e-7"},
      {"large float", 1e21, "1e+21"},
      {"below 1e21", 1e20, "100000000000000000000"},
      {"negative zero", -0.0, "-0"},
      {"string escapes", "a\"b\\c<d>&é\u2028", "\"a\\\"b\\\\c\\u003cd\\u003e\\u0026é\\u2028\""},
      {"invalid utf-8",
       "a\xff"
       "b\xe2\x82",
       "\"a\\ufffdb\\ufffd\\ufffd\""},
      {"time with nanoseconds", time::Date(2024, 5, 6, 7, 8, 9, 120000000), "\"2024-05-06T07:08:09.12Z\""},
      {"time at an offset", time::Date(2024, 5, 6, 7, 8, 9).WithOffset(7200), "\"2024-05-06T09:08:09+02:00\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Json(MarshalParamValue(c.value)), c.json) << c.label;
  }
  EXPECT_EQ(Json(MarshalParamValue("<a&b>", JSONOptions{.escape_html = false})), "\"<a&b>\"");
  EXPECT_EQ(Json(MarshalParamValue(std::nan(""))), "error: json: unsupported value: NaN");
  EXPECT_EQ(Json(MarshalParamValue(-HUGE_VAL)), "error: json: unsupported value: -Inf");
}

TEST(Json, ParamsSortedAndTimesInUTC) {
  const Params params =
      MustParams({{"zeta", "z"}, {"alpha", 1}, {"at", time::Date(2024, 3, 1, 11, 0, 0).WithOffset(3600)}});
  // 12:00 at +01:00 is stored as 11:00 UTC by MustParams, and the names come out sorted though
  // given as zeta, alpha, at.
  EXPECT_EQ(Json(MarshalParams(params)), R"({"alpha":1,"at":"2024-03-01T11:00:00Z","zeta":"z"})");
  EXPECT_EQ(Json(MarshalParams(Params())), "{}");
}

TEST(Json, FieldErrorsAndValidation) {
  EXPECT_EQ(MustField("pharmacy.postalCode").MarshalJSON(), "\"pharmacy.postalCode\"");

  const FieldError bare{MustField("name"), "validation.required", {}};
  EXPECT_EQ(Json(MarshalFieldError(bare)), R"({"field":"name","code":"validation.required"})");
  const FieldError ranged{MustField("quantityGrams"), "validation.out_of_range",
                          MustParams({{"min", 1}, {"max", 500}})};
  // Inside params max comes before min by name, while field, code and params keep their written
  // order.
  EXPECT_EQ(Json(MarshalFieldError(ranged)),
            R"({"field":"quantityGrams","code":"validation.out_of_range","params":{"max":500,"min":1}})");

  ValidationError v;
  v.Add(MustField("name"), "validation.required")
      .AddWithParams(MustField("quantityGrams"), "validation.out_of_range", MustParams({{"min", 1}, {"max", 500}}));
  const auto err = From(v.Err());
  ASSERT_TRUE(err);
  EXPECT_EQ(Json(MarshalParams(err->Params())),
            R"({"fields":[{"field":"name","code":"validation.required"},)"
            R"({"field":"quantityGrams","code":"validation.out_of_range","params":{"max":500,"min":1}}]})");
  EXPECT_EQ(Json(MarshalFields(Fields{})), "[]");
}

}  // namespace
}  // namespace veltrano::apperr
