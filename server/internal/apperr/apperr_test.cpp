/*
 * Exercises application errors, their parameters and the collector of field problems, largely
 * through exact message texts. Refusals come in two forms: NewParams hands back a Result, while
 * MustParams, the family constructors and ValidationError.Add panic, so two helpers turn either
 * outcome into a string that the tables can compare. Errors built with New are carried as the
 * general veltrano::Error, wrapped, and read back with From, HasCode and StatusOf. The checks on
 * field lists are reached both from NewParams and from Add, which is why their texts agree.
 */
#include "server/internal/apperr/apperr.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::apperr {
namespace {

// Turns a panic into its text. The fixed "(no panic)" makes a missing panic show up as a text
// mismatch; an exception of another type is not caught here and leaves the function.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.Text();
  }
  return "(no panic)";
}

std::string ErrText(const Result<apperr::Params>& r) { return r ? "(ok)" : r.error().Text(); }

TEST(Error, TextStatusAndCause) {
  const Error unregistered = New("nowhere.unknown");
  EXPECT_EQ(veltrano::Error(unregistered).Text(), "apperr: nowhere.unknown");
  // New takes a code outside the registry and the status falls back to 500; the family
  // constructors below panic on such a code instead.
  EXPECT_EQ(unregistered.Status(), 500);
  EXPECT_EQ(StatusOf(unregistered), 500);
  EXPECT_EQ(unregistered.FailureCode(), "nowhere.unknown");

  const veltrano::Error cause = errors::New("disk full");
  const Error wrapped = New("backup.failed").Wrap(cause);
  EXPECT_EQ(wrapped.Message(), "apperr: backup.failed: disk full");
  EXPECT_EQ(wrapped.Status(), 500);
  const veltrano::Error as_error = wrapped;
  EXPECT_TRUE(errors::Is(as_error, cause));
  EXPECT_EQ(errors::Unwrap(as_error), cause);
  EXPECT_EQ(Sprintf("%T", as_error), "*apperr.Error");

  // The modifying operations leave the original as it was.
  const Error base = New("resource.locked");
  // WithParams and Wrap each return a new error, so the result must be used; base keeps no
  // parameters and no cause.
  const Error with = base.WithParams(MustParams({{"holder", "Station 2"}})).Wrap(cause);
  EXPECT_TRUE(base.Params().empty());
  EXPECT_FALSE(base.Cause());
  EXPECT_EQ(with.Params().size(), 1u);
  EXPECT_EQ(with.Code(), "resource.locked");
  EXPECT_EQ(with.WithParams({}).Cause(), cause);

  const Error internal = Internal(cause);
  EXPECT_EQ(internal.Code(), "internal.error");
  EXPECT_EQ(internal.Cause(), cause);
  EXPECT_FALSE(Internal().Cause());
  EXPECT_EQ(Internal().Message(), "apperr: internal.error");
}

TEST(Error, IsComparesCodesOnly) {
  const veltrano::Error err = errors::Errorf(
      "orders: load: %w",
      New("order.not_found").WithParams(MustParams({{"orderNumber", "A-1"}})).Wrap(errors::New("store: not found")));
  EXPECT_TRUE(errors::Is(err, New("order.not_found")));
  EXPECT_FALSE(errors::Is(err, New("order.ambiguous")));
  // A plain error that prints the same text is not an application error.
  EXPECT_FALSE(errors::Is(err, errors::New("apperr: order.not_found")));
  EXPECT_FALSE(New("order.not_found").Is(errors::New("apperr: order.not_found")));
  EXPECT_TRUE(New("order.not_found").Is(New("order.not_found").Wrap(errors::New("x"))));
}

TEST(Error, FromTakesOutermostAndStatusOf) {
  const veltrano::Error inner = New("store.unavailable_x");
  // Reads from outside in: a, b, resource.conflict, validation.required. The search stops at the
  // first application error, so 409 is reported and the code further in stays hidden.
  const veltrano::Error chain =
      errors::Errorf("a: %w", errors::Errorf("b: %w", New("resource.conflict").Wrap(New("validation.required"))));
  auto found = From(chain);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code(), "resource.conflict");
  EXPECT_TRUE(HasCode(chain, "resource.conflict"));
  EXPECT_FALSE(HasCode(chain, "validation.required")) << "only the outermost application error counts";
  EXPECT_FALSE(From(errors::New("plain")));
  EXPECT_FALSE(From(veltrano::Error()));
  // No error has no code, not an empty one.
  EXPECT_FALSE(HasCode(veltrano::Error(), ""));

  EXPECT_EQ(StatusOf(veltrano::Error()), 200);
  EXPECT_EQ(StatusOf(errors::New("plain")), 500);
  EXPECT_EQ(StatusOf(chain), 409);
  EXPECT_EQ(StatusOf(errors::Wrap("x", inner)), 500);
  // Join holds several branches; the plain one has no status of its own, so the search goes on to
  // auth.required and its 401.
  EXPECT_EQ(StatusOf(errors::Join({errors::New("a"), New("auth.required")})), 401);
}

TEST(Error, FamilyConstructors) {
  struct Case {
    std::function<Error(std::string)> make;
    std::string code;
    std::string panic;  // empty: builds
  };
  // Each constructor accepts a code by its registered status, not by the wording of the code:
  // Invalid takes 400 and 422, and partner.forbidden is refused by Forbidden because the registry
  // gives it 503. A code missing from the registry panics with a different text.
  const Case cases[] = {
      {Forbidden, "authz.forbidden", ""},
      {NotFound, "order.not_found", ""},
      {Invalid, "request.invalid_parameter", ""},
      {Invalid, "validation.required", ""},
      {Conflict, "resource.conflict", ""},
      {Unauthenticated, "auth.required", ""},
      {Invalid, "resource.conflict", "apperr.Invalid: \"resource.conflict\" is registered as 409, not [400 422]"},
      {Forbidden, "partner.forbidden", "apperr.Forbidden: \"partner.forbidden\" is registered as 503, not [403]"},
      {NotFound, "weighing.protocol_not_found", ""},
      {Conflict, "order.status_not_settable",
       "apperr.Conflict: \"order.status_not_settable\" is registered as 422, not [409]"},
      {Unauthenticated, "auth.locked_out",
       "apperr.Unauthenticated: \"auth.locked_out\" is registered as 429, not [401]"},
      {NotFound, "order.missing", "apperr.NotFound: \"order.missing\" is not in the code registry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    if (c.panic.empty()) {
      const Error e = c.make(c.code);
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_TRUE(e.Params().empty());
    } else {
      EXPECT_EQ(PanicText([&] { (void)c.make(c.code); }), c.panic);
    }
  }
}

TEST(Error, ParameterErrors) {
  const Error invalid = InvalidParameter("limit");
  EXPECT_EQ(invalid.Code(), "request.invalid_parameter");
  EXPECT_EQ(invalid.Status(), 400);
  // Find returns a pointer that is null for a missing name, so this must stop the test before the
  // next line dereferences it.
  ASSERT_NE(invalid.Params().Find("parameter"), nullptr);
  EXPECT_EQ(invalid.Params().Find("parameter")->AsString(), "limit");
  EXPECT_EQ(MissingParameter("id").Code(), "request.missing_parameter");
  EXPECT_EQ(MissingParameter("id").Params().Find("parameter")->AsString(), "id");
}

TEST(Params, NameRules) {
  struct Case {
    std::string name;
    std::string message;  // empty: passes
  };
  const std::string denied = "apperr: denied parameter name: ";
  const std::string invalid = "apperr: invalid parameter name: ";
  // Denied words are matched on a folded name, lower-cased and without '-' and '_': "p-i_n"
  // becomes "pin". Some words must match the whole name, so "pin" is refused but "pinCount"
  // passes; others match anywhere, and their messages say which word was contained. A name that
  // gets past this must start with a lowercase letter, use ASCII letters and digits, and have at
  // most 40 characters.
  const Case cases[] = {
      {"orderNumber", ""},
      {"count", ""},
      {"pinCount", ""},
      {"x9", ""},
      {std::string(40, 'a'), ""},
      {"OrderNumber", invalid + "\"OrderNumber\" must start with a lowercase letter"},
      {"order_number", invalid + "\"order_number\" must be lowerCamelCase ASCII"},
      {"orderNümber", invalid + "\"orderNümber\" must be lowerCamelCase ASCII"},
      {"9lives", invalid + "\"9lives\" must start with a lowercase letter"},
      {std::string(41, 'a'), invalid + "\"" + std::string(41, 'a') + "\" is longer than 40 characters"},
      {"", invalid + "empty"},
      {"pin", denied + "\"pin\""},
      {"PIN", denied + "\"PIN\""},
      {"p-i_n", denied + "\"p-i_n\""},
      {"diagnosis", denied + "\"diagnosis\" contains \"diagnos\""},
      {"iban", denied + "\"iban\""},
      {"apiKey", denied + "\"apiKey\" contains \"apikey\""},
      {"api-key", denied + "\"api-key\" contains \"apikey\""},
      {"api_key", denied + "\"api_key\" contains \"apikey\""},
      {"userToken", denied + "\"userToken\" contains \"token\""},
      {"customerPassword", denied + "\"customerPassword\" contains \"password\""},
      {"patientName", denied + "\"patientName\" contains \"patient\""},
      {"versichertenNummer", denied + "\"versichertenNummer\" contains \"versichert\""},
      // The denied words are checked before the shape, and the first word in list order decides.
      {"Secret_Token", denied + "\"Secret_Token\" contains \"secret\""},
      {"tokenPassword", denied + "\"tokenPassword\" contains \"password\""},
      // Unicode lower case of U+212A KELVIN SIGN is "k".
      {"\u212Aey", denied + "\"\u212Aey\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = NewParams({{c.name, 1}});
    EXPECT_EQ(ErrText(r), c.message.empty() ? "(ok)" : c.message);
  }
  EXPECT_TRUE(errors::Is(NewParams({{"pin", 1}}).error(), kErrDeniedParamName));
  // Folded to "pin2x" this is not the denied word "pin", so it fails on its uppercase first letter
  // instead.
  EXPECT_TRUE(errors::Is(NewParams({{"Pin2x", 1}}).error(), kErrInvalidParamName));
  EXPECT_FALSE(errors::Is(NewParams({{"Pin2x", 1}}).error(), kErrDeniedParamName));
}

TEST(Params, ValueRules) {
  const std::string invalid = "apperr: invalid parameter value: ";
  struct Case {
    const char* label;
    ParamValue value;
    std::string message;
  };
  // Text is limited by bytes, not characters, and positions count from 0: in "line\nbreak" the
  // line feed is at 4. The nul case passes its length because the literal would otherwise end at
  // the first zero byte. Malformed UTF-8 is let through here; the JSON writer replaces it later.
  const Case cases[] = {
      {"200 bytes", std::string(200, 'x'), ""},
      {"201 bytes", std::string(201, 'x'),
       invalid + "\"v\" is longer than 200 bytes; params carry identifiers, not prose"},
      {"line feed", "line\nbreak", invalid + "\"v\" contains control character 0xa at position 4"},
      {"nul", std::string("a\0b", 3), invalid + "\"v\" contains control character 0x0 at position 1"},
      {"del", "x\x7f", invalid + "\"v\" contains control character 0x7f at position 1"},
      {"umlaut", "Grüße", ""},
      {"invalid utf-8 passes", "\xff\xfe", ""},
      {"null", nullptr, invalid + "\"v\" is nil; omit the parameter instead"},
      {"absent", ParamValue(), invalid + "\"v\" is nil; omit the parameter instead"},
      {"list of texts", std::vector<std::string>{"a"}, invalid + "\"v\" has unsupported type []string"},
      {"map", std::map<std::string, int>{}, invalid + "\"v\" has unsupported type map[string]int"},
      {"bool", true, ""},
      {"int8", std::int8_t{-1}, ""},
      {"uint64", std::uint64_t{18446744073709551615u}, ""},
      {"float32", 1.5f, ""},
      {"float64", 2.5, ""},
      {"time", time::Date(2024, 1, 2), ""},
      {"fields", Fields{}, ""},
      {"fields with a bad entry", Fields{FieldError{Field(), "validation.required", {}}},
       invalid + "field error 0 names no field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ErrText(NewParams({{"v", c.value}})), c.message.empty() ? "(ok)" : c.message);
  }
  EXPECT_TRUE(errors::Is(NewParams({{"v", nullptr}}).error(), kErrInvalidParamValue));
}

TEST(Params, CountTimesAndEmpty) {
  ParamMap twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace("p" + std::to_string(i), i);
  ASSERT_TRUE(NewParams(twelve));
  EXPECT_EQ(NewParams(twelve)->size(), 12u);
  ParamMap thirteen = twelve;
  thirteen.emplace("p12", 12);
  EXPECT_EQ(ErrText(NewParams(thirteen)), "apperr: invalid parameter value: 13 entries, at most 12 allowed");
  // Too many entries is reported under the same sentinel as a bad value.
  EXPECT_TRUE(errors::Is(NewParams(thirteen).error(), kErrInvalidParamValue));

  EXPECT_TRUE(NewParams({})->empty());

  // WithOffset keeps the instant and moves the clock reading: 11:00 UTC shows as 12:00 at +01:00.
  // NewParams brings the time back to offset 0, so it prints as 11:00 with Z.
  const time::Time berlin = time::Date(2024, 3, 1, 11, 0, 0).WithOffset(3600);
  const auto params = NewParams({{"at", berlin}, {"count", 3}});
  ASSERT_TRUE(params);
  const time::Time& at = params->Find("at")->AsTime();
  EXPECT_EQ(at.Offset(), 0);
  EXPECT_TRUE(at.Equal(berlin));
  EXPECT_EQ(at.FormatRFC3339(), "2024-03-01T11:00:00Z");
  EXPECT_EQ(params->Find("count")->AsInt(), 3);
  EXPECT_EQ(params->Find("missing"), nullptr);

  EXPECT_EQ(PanicText([] {
              (void)MustParams({{"password", "x"}});
            }),
            "apperr.MustParams: apperr: denied parameter name: \"password\" contains \"password\"");
}

TEST(Params, ClipParamString) {
  std::string umlauts;
  // Each ä takes two bytes in UTF-8, so this is 300 bytes. The ellipsis takes three of the 200
  // allowed, leaving 197; 98 letters fill 196, and a 99th would be cut in half, so the result has
  // 199 bytes.
  for (int i = 0; i < 150; ++i) umlauts += "ä";
  std::string want;
  for (int i = 0; i < 98; ++i) want += "ä";
  want += "…";
  EXPECT_EQ(ClipParamString(umlauts), want);
  EXPECT_EQ(ClipParamString(umlauts).size(), 199u);

  EXPECT_EQ(ClipParamString(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(ClipParamString(std::string(201, 'a')), std::string(197, 'a') + "…");
  EXPECT_EQ(ClipParamString(""), "");
  // A clipped text is always a valid parameter.
  EXPECT_TRUE(NewParams({{"label", ClipParamString(std::string(500, 'z'))}}));
}

TEST(Params, FieldParamAndWithField) {
  const Field name = MustField("name");
  const Field order = MustField("orderNumber");
  EXPECT_EQ(FieldParam(name).Find("field")->AsString(), "name");

  // The given field overwrites the "field" entry already there and the other entry stays, so the
  // size remains 2.
  const Params replaced = WithField(order, MustParams({{"field", "name"}, {"min", 1}}));
  EXPECT_EQ(replaced.size(), 2u);
  EXPECT_EQ(replaced.Find("field")->AsString(), "orderNumber");
  EXPECT_EQ(replaced.Find("min")->AsInt(), 1);

  ParamMap twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace("p" + std::to_string(i), i);
  const Params full = MustParams(twelve);
  // None of p0 to p11 is named "field", so adding it makes thirteen entries and the limit of
  // twelve applies.
  EXPECT_EQ(PanicText([&] { (void)WithField(name, full); }),
            "apperr.MustParams: apperr: invalid parameter value: 13 entries, at most 12 allowed");
}

TEST(Validation, CollectsUpToFifty) {
  EXPECT_FALSE(NewValidation().Err());

  const Field name = MustField("name");
  ValidationError v = NewValidation();
  // The same field and code may repeat; duplicates are counted, not merged.
  for (int i = 0; i < 50; ++i) v.Add(name, "validation.required");
  EXPECT_EQ(v.Len(), 50u);
  const veltrano::Error err = v.Err();
  const auto app = From(err);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Code(), "validation.failed");
  EXPECT_EQ(StatusOf(err), 422);
  ASSERT_NE(app->Params().Find("fields"), nullptr);
  EXPECT_EQ(app->Params().Find("fields")->AsFields().size(), 50u);
  // The 51st entry panics before it is stored, so the list keeps its 50.
  EXPECT_EQ(PanicText([&] { v.Add(name, "validation.required"); }),
            "apperr.ValidationError.Add: more than 50 field errors");
  EXPECT_EQ(v.Len(), 50u);
}

TEST(Validation, RefusesBadEntries) {
  const Field name = MustField("name");
  const std::string prefix = "apperr.ValidationError.Add: ";
  ValidationError v;
  // A bad entry is refused when it is added, not when Err is called, and the list stays empty, so
  // the next refusal also speaks of entry 0.
  EXPECT_EQ(PanicText([&] { v.Add(Field(), "validation.required"); }),
            prefix + "apperr: invalid parameter value: field error 0 names no field");
  EXPECT_EQ(PanicText([&] { v.Add(name, "validation.whatever"); }),
            prefix +
                "apperr: invalid parameter value: field error 0 uses \"validation.whatever\", which is not in the "
                "code registry");
  EXPECT_EQ(v.Len(), 0u);

  // AddWithParams hands back the collector itself, so the chained Add lands in v and both entries
  // are counted.
  v.AddWithParams(name, "validation.out_of_range", MustParams({{"min", 1}, {"max", 5}}))
      .Add(MustField("pharmacy.postalCode"), "validation.malformed");
  ASSERT_EQ(v.Len(), 2u);
  EXPECT_EQ(v.Fields()[0].Params.size(), 2u);
  EXPECT_EQ(v.Fields()[1].Field.String(), "pharmacy.postalCode");
  // Err may be called again after more entries; each call sees the list as it stands.
  EXPECT_EQ(From(v.Err())->Params().Find("fields")->AsFields().size(), 2u);
}

TEST(Validation, NestedFieldListsAreChecked) {
  // A list given straight to NewParams, past the collector, meets the same checks; the index
  // counts from 0, so the second entry is field error 1.
  const Fields nested = {FieldError{MustField("name"), "validation.required", {}},
                         FieldError{MustField("name"), "nope.nope", {}}};
  EXPECT_EQ(ErrText(NewParams({{"fields", nested}})),
            "apperr: invalid parameter value: field error 1 uses \"nope.nope\", which is not in the code registry");
  // 51 copies of an entry that is valid on its own, so the count is the one reason to refuse.
  Fields many(51, FieldError{MustField("name"), "validation.required", {}});
  EXPECT_EQ(ErrText(NewParams({{"fields", many}})),
            "apperr: invalid parameter value: 51 field errors, at most 50 allowed");
}

}  // namespace
}  // namespace veltrano::apperr
