/*
 * Checks the record mapping from both ends: encoding against exact output text, decoding against
 * field values and full error texts. Order covers most of the built-in forms and Sample fills it,
 * while smaller records isolate name matching, number ranges and embedding. An Error is true on
 * failure, so ASSERT_FALSE(Unmarshal(...)) means that decoding succeeded; a Result is true on
 * success. Decoding merges into its target, so a test that reuses an object also carries over what
 * earlier calls stored in it.
 */
#include "base/json/record.h"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::json::testing {

// Has to_json and from_json below, which Encode and Decode pick before their enumeration branch;
// without them a Status would be written as its integer.
enum class Status { kOpen, kDone };
std::string ToString(Status s) { return s == Status::kOpen ? "open" : "done"; }
// The error returned here becomes the cause inside InvalidValue, so its text ends the message that
// the "gone" case expects.
Result<Status> ParseStatus(std::string_view s) {
  if (s == "open") return Status::kOpen;
  if (s == "done") return Status::kDone;
  return Fail(errors::New("unknown status " + Quote(s)));
}
void to_json(Writer& w, const Status& s) { EncodeEnumText(w, s); }
// The literal "Status" is the type name shown in errors. DecodeEnumText returns on null before it
// calls the parser, which leaves s unchanged.
Error from_json(const Value& j, Status& s, Decoder& d) { return DecodeEnumText(j, s, d, "Status", ParseStatus); }

struct Item {
  std::string sku;
  std::int64_t count = 0;
  std::optional<std::string> note;
  // The member form of the declaration; Order uses the free function instead, so both ways of
  // finding the fields are exercised.
  static void JsonFields(Fields<Item>& f) {
    f.Field("sku", &Item::sku);
    f.Field("count", &Item::count);
    f.Field("note", &Item::note, kOmitEmpty);
  }
};

struct Order {
  std::string id;
  Status status = Status::kOpen;
  std::vector<Item> items;
  std::map<std::string, std::int64_t> totals;
  std::optional<double> weight;
  time::Time created;
  std::vector<std::uint8_t> blob;
  RawMessage extra;
  Value any;
  bool urgent = false;
  std::string comment;
  std::int32_t small = 0;
  std::uint8_t tiny = 0;
  time::Time closed;
};

// Found by argument-dependent lookup, so it has to stay in Order's namespace. The order of these
// calls, not the layout of the struct, sets the order of the output.
void JsonFields(Fields<Order>& f) {
  f.Field("id", &Order::id);
  f.Field("status", &Order::status);
  f.Field("items", &Order::items);
  f.Field("totals", &Order::totals, kOmitEmpty);
  // Without kOmitEmpty an empty optional is still written, as null.
  f.Field("weight", &Order::weight);
  f.Field("created", &Order::created);
  f.Field("blob", &Order::blob, kOmitEmpty);
  f.Field("extra", &Order::extra, kOmitEmpty);
  f.Field("any", &Order::any, kOmitEmpty);
  f.Field("urgent", &Order::urgent, kOmitEmpty);
  f.Field("comment", &Order::comment, kOmitEmpty);
  f.Field("small", &Order::small, kOmitEmpty);
  f.Field("tiny", &Order::tiny, kOmitEmpty);
  // kOmitEmpty would have no effect here, since IsEmpty is false for times; kOmitZero is what
  // drops an unset one.
  f.Field("closed", &Order::closed, kOmitZero);
}

// Leaves urgent, comment, small, tiny and closed at their defaults, so the expected text can show
// that they are omitted.
Order Sample() {
  Order o;
  o.id = "A<1>&";
  o.status = Status::kDone;
  o.items = {Item{"x", 2, std::nullopt}, Item{"y\n", -1, "n\xE2\x80\xA8"}};
  // Keys come out in byte order, so "Alpha" precedes "alpha" and "zeta" is last.
  o.totals = {{"zeta", 1}, {"Alpha", 2}, {"alpha", 3}};
  o.weight = 1.0;
  o.created = time::Date(2024, 5, 1, 8, 20, 30, 120000000);
  o.blob = {1, 2, 3, 4};
  // Compacting drops the spaces but keeps the number as spelled: 2.50 does not become 2.5.
  o.extra = RawMessage("{ \"k\" : [1, 2.50] }");
  // A Value keeps the literal 1.0, whereas weight, a double holding 1.0, is written as 1.
  o.any = Parse("{\"n\":1.0}").value();
  return o;
}

TEST(RecordTest, EncodesInDeclaredOrderWithGoRules) {
  // Shared by both expectations below, as nothing in items or tail depends on HTML escaping; only
  // the id differs.
  const std::string items = "[{\"sku\":\"x\",\"count\":2},{\"sku\":\"y\\n\",\"count\":-1,\"note\":\"n\\u2028\"}]";
  const std::string tail =
      ",\"totals\":{\"Alpha\":2,\"alpha\":3,\"zeta\":1},\"weight\":1,\"created\":\"2024-05-01T08:20:30.12Z\","
      "\"blob\":\"AQIDBA==\",\"extra\":{\"k\":[1,2.50]},\"any\":{\"n\":1.0}}";
  auto html = Marshal(Sample());
  ASSERT_TRUE(html) << html.error().Text();
  EXPECT_EQ(*html, "{\"id\":\"A\\u003c1\\u003e\\u0026\",\"status\":\"done\",\"items\":" + items + tail);
  auto plain = Marshal(Sample(), EncodeOptions{false});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"id\":\"A<1>&\",\"status\":\"done\",\"items\":" + items + tail);

  // Empty values: vectors as [], optionals as null, omitted members gone, zero time written unless omitzero.
  auto empty = Marshal(Order{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty,
            "{\"id\":\"\",\"status\":\"open\",\"items\":[],\"weight\":null,\"created\":\"0001-01-01T00:00:00Z\"}");

  Order set;
  set.urgent = true;
  set.small = 7;
  // The largest uint8 value, written as a number and not as a character.
  set.tiny = 255;
  set.comment = "c";
  set.closed = time::Date(2025, 1, 2);
  auto some = Marshal(set);
  ASSERT_TRUE(some);
  // The closing brace in the searched text also proves that closed is the last member.
  EXPECT_NE(
      some->find(",\"urgent\":true,\"comment\":\"c\",\"small\":7,\"tiny\":255,\"closed\":\"2025-01-02T00:00:00Z\"}"),
      std::string::npos)
      << *some;

  Encoder enc;
  enc.SetEscapeHTML(false);
  EXPECT_EQ(enc.Encode(std::map<std::string, std::string>{{"b", "<"}, {"a", "&"}}).value(),
            "{\"a\":\"&\",\"b\":\"<\"}\n");
}

TEST(RecordTest, EncodingFailuresAreReported) {
  Order o;
  // JSON has no number for NaN, so the writer records a failure and Marshal returns that instead
  // of text.
  o.weight = std::nan("");
  auto r = Marshal(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: unsupported value: NaN");
  Order raw;
  // Raw text is validated only when it is written; constructing the RawMessage accepts anything.
  raw.extra = RawMessage("{bad");
  EXPECT_FALSE(Marshal(raw));
}

TEST(RecordTest, RoundTrip) {
  const Order in = Sample();
  const std::string text = Marshal(in).value();
  Order out;
  // Strict mode also proves that each name written is one the record declares.
  ASSERT_FALSE(Unmarshal(text, out, DecodeOptions::Strict()));
  EXPECT_EQ(out.id, in.id);
  EXPECT_EQ(out.status, Status::kDone);
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.items[1].sku, "y\n");
  EXPECT_EQ(out.items[1].note, "n\xE2\x80\xA8");
  EXPECT_FALSE(out.items[0].note.has_value());
  EXPECT_EQ(out.totals, in.totals);
  EXPECT_EQ(out.weight, 1.0);
  EXPECT_TRUE(out.created.Identical(in.created));
  EXPECT_EQ(out.blob, in.blob);
  // Compared with the compact form and not with in.extra, because Marshal had already removed the
  // spaces.
  EXPECT_EQ(out.extra.text, "{\"k\":[1,2.50]}");
  EXPECT_EQ(out.any, in.any);
  // Encoding the result again covers the fields that are not compared one by one.
  EXPECT_EQ(Marshal(out).value(), text);
}

TEST(RecordTest, MemberMatching) {
  struct Case {
    const char* in;
    const char* sku;
  };
  const Case cases[] = {
      {"{\"sku\":\"a\"}", "a"},
      {"{\"SKU\":\"a\"}", "a"},                // without regard to case
      {"{\"SKU\":\"a\",\"sku\":\"b\"}", "b"},  // the later member wins
      {"{\"sku\":\"b\",\"Sku\":\"a\"}", "a"},  // also when the later one matches only by case
      {"{\"s\\u006bu\":\"e\"}", "e"},          // names compare after unescaping
  };
  for (const auto& c : cases) {
    Item item;
    // In strict mode a name that matched nothing would fail here instead of leaving sku empty.
    // Strict() does not reject repeated names unless asked, so the cases with two spellings still
    // pass.
    ASSERT_FALSE(Unmarshal(c.in, item, DecodeOptions::Strict())) << c.in;
    EXPECT_EQ(item.sku, c.sku) << c.in;
  }
}

// Two fields that differ only by case, which works because Match tries every exact name before any
// folded one.
struct Exact {
  std::string lower;
  std::string upper;
  static void JsonFields(Fields<Exact>& f) {
    f.Field("name", &Exact::lower);
    f.Field("Name", &Exact::upper);
  }
};

TEST(RecordTest, ExactNameBeatsFoldedName) {
  Exact e;
  // "Name" and "name" each find their own field. "NAME" has no exact match and takes the first
  // folded one, so it overwrites "L" with "F".
  ASSERT_FALSE(Unmarshal("{\"Name\":\"U\",\"name\":\"L\",\"NAME\":\"F\"}", e));
  EXPECT_EQ(e.upper, "U");
  EXPECT_EQ(e.lower, "F");  // NAME matches the first field equal without regard to case
}

TEST(RecordTest, StrictRefusals) {
  struct Case {
    std::string in;
    DecodeOptions opts;
    std::string err;
  };
  // The cap of 256 bytes is there for the case with 300 letters; the other documents stay below
  // it.
  const DecodeOptions strict = DecodeOptions::Strict(256);
  const DecodeOptions dups = DecodeOptions::Strict(256, true);
  // Errors show the innermost record being filled, then the whole path from the top: a bad count
  // inside items reads Item.items.count. A map key adds a step to the path but does not change the
  // record, hence Order.totals.a. Array elements add no step, so no index appears. With an empty
  // path, as for [1], the text speaks of a value instead of a field.
  const Case cases[] = {
      {"{\"id\":\"1\",\"x\":1}", strict, "json: unknown field \"x\""},
      {"{\"items\":[{\"sku\":\"a\",\"bogus\":1}]}", strict, "json: unknown field \"bogus\""},
      {"{\"id\":\"1\"} {}", strict, "invalid character '{' after top-level value"},
      {"{\"id\":\"1\",\"ID\":\"2\"}", dups, "json: duplicate member name \"ID\""},
      {"{\"id\":\"" + std::string(300, 'a') + "\"}", strict, "json: document exceeds the size limit of 256 bytes"},
      {"{\"x\":1,\"id\":", strict, "unexpected end of JSON input"},  // syntax wins over the unknown member
      {"{\"items\":[{\"count\":\"3\"}]}", strict,
       "json: cannot unmarshal string into Go struct field Item.items.count of type int64"},
      {"{\"totals\":{\"a\":true}}", strict,
       "json: cannot unmarshal bool into Go struct field Order.totals.a of type int64"},
      {"{\"items\":{}}", strict, "json: cannot unmarshal object into Go struct field Order.items of type []Item"},
      {"{\"id\":5}", strict, "json: cannot unmarshal number into Go struct field Order.id of type string"},
      {"[1]", strict, "json: cannot unmarshal array into Go value of type Order"},
      {"{\"created\":1}", strict, "json: cannot unmarshal number into Go struct field Order.created of type time.Time"},
      {"{\"created\":\"2024-13-01T00:00:00Z\"}", strict,
       "json: invalid value for Go struct field Order.created of type time.Time: parsing time "
       "\"2024-13-01T00:00:00Z\": "
       "month out of range"},
      {"{\"blob\":\"AQ=\"}", strict,
       "json: invalid value for Go struct field Order.blob of type []uint8: illegal base64 data at input byte 3"},
      {"{\"status\":\"gone\"}", strict,
       "json: invalid value for Go struct field Order.status of type Status: unknown status \"gone\""},
  };
  for (const auto& c : cases) {
    // A new Order for each case, because members decoded before a failure stay in the target.
    Order o;
    Error err = Unmarshal(c.in, o, c.opts);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Text(), c.err) << c.in;
  }

  Order o;
  Error unknown = Unmarshal("{\"items\":[{\"sku\":\"a\",\"bogus\":1}]}", o, strict);
  // The typed error carries more than its text: the message names only "bogus", while Field()
  // gives the whole path.
  const auto* u = errors::As<UnknownFieldError>(unknown);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Name(), "bogus");
  EXPECT_EQ(u->Field(), "items.bogus");
  Error mistyped = Unmarshal("{\"items\":[{\"count\":true}]}", o, strict);
  const auto* t = errors::As<UnmarshalTypeError>(mistyped);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Field(), "items.count");
  // Callers can tell these two failures apart by identity, without comparing message text.
  EXPECT_TRUE(errors::Is(Unmarshal("{} 1", o, strict), kErrTrailingData));
  EXPECT_TRUE(errors::Is(Unmarshal("{\"id\":\"" + std::string(300, 'a') + "\"}", o, strict), kErrTooLarge));

  // The default and lenient modes accept what strict refuses.
  EXPECT_FALSE(Unmarshal("{\"id\":\"1\",\"x\":1}", o));
  // Lenient parsing stops after the first value, so the unfinished second object is not an error
  // and id comes from the first.
  EXPECT_FALSE(Unmarshal("{\"id\":\"2\",\"x\":1} {\"id\":", o, DecodeOptions::Lenient()));
  EXPECT_EQ(o.id, "2");
}

// One field for each width under test, so that every limit is checked against its own type.
struct Numbers {
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  std::uint8_t u8 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  static void JsonFields(Fields<Numbers>& f) {
    f.Field("i64", &Numbers::i64);
    f.Field("i32", &Numbers::i32);
    f.Field("u8", &Numbers::u8);
    f.Field("u64", &Numbers::u64);
    f.Field("f32", &Numbers::f32);
    f.Field("f64", &Numbers::f64);
  }
};

TEST(RecordTest, NumbersRefuseFractionsAndRange) {
  struct Case {
    const char* in;
    const char* err;  // nullptr: accepted
  };
  // For integers the spelling decides, not the value: 1.0 and 1e3 are whole numbers but are
  // refused, while -0 is accepted. For floating point, overflow is refused (1e309, or 1e39 for a
  // float), but 1e-400, too small for a double, is accepted.
  const Case cases[] = {
      {"{\"i64\":-9223372036854775808,\"u64\":18446744073709551615}", nullptr},
      {"{\"i64\":-0,\"f64\":1e-400}", nullptr},
      {"{\"i64\":1.5}", "json: cannot unmarshal number 1.5 into Go struct field Numbers.i64 of type int64"},
      {"{\"i64\":1.0}", "json: cannot unmarshal number 1.0 into Go struct field Numbers.i64 of type int64"},
      {"{\"i64\":1e3}", "json: cannot unmarshal number 1e3 into Go struct field Numbers.i64 of type int64"},
      {"{\"i64\":9223372036854775808}",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Numbers.i64 of type int64"},
      {"{\"i32\":2147483648}",
       "json: cannot unmarshal number 2147483648 into Go struct field Numbers.i32 of type int32"},
      {"{\"u8\":256}", "json: cannot unmarshal number 256 into Go struct field Numbers.u8 of type uint8"},
      {"{\"u64\":-1}", "json: cannot unmarshal number -1 into Go struct field Numbers.u64 of type uint64"},
      {"{\"f32\":1e39}", "json: cannot unmarshal number 1e39 into Go struct field Numbers.f32 of type float32"},
      {"{\"f64\":1e309}", "json: cannot unmarshal number 1e309 into Go struct field Numbers.f64 of type float64"},
      {"{\"f64\":\"1\"}", "json: cannot unmarshal string into Go struct field Numbers.f64 of type float64"},
  };
  for (const auto& c : cases) {
    // Starts from zeros each time, so no case depends on the one before.
    Numbers n;
    Error err = Unmarshal(c.in, n);
    if (c.err == nullptr) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    }
  }
  Numbers n;
  ASSERT_FALSE(Unmarshal("{\"i64\":-9223372036854775808,\"u64\":18446744073709551615,\"f32\":0.1}", n));
  EXPECT_EQ(n.i64, INT64_MIN);
  EXPECT_EQ(n.u64, UINT64_MAX);
  // The field's width is passed on both ways: 0.1 is read as the nearest float and written as the
  // shortest text for 32 bits. Treated as a double, the same float would print many more digits.
  EXPECT_EQ(n.f32, 0.1f);
  EXPECT_EQ(Marshal(n).value(),
            "{\"i64\":-9223372036854775808,\"i32\":0,\"u8\":0,\"u64\":18446744073709551615,\"f32\":0.1,\"f64\":0}");
}

TEST(RecordTest, NullLeavesFieldsOrClearsReferences) {
  // Starts from a filled record; with an empty one, a field left alone and a field cleared would
  // look the same.
  Order o = Sample();
  ASSERT_FALSE(Unmarshal(
      "{\"id\":null,\"status\":null,\"created\":null,\"items\":null,\"weight\":null,\"totals\":null,\"blob\":null,"
      "\"extra\":null,\"any\":null}",
      o, DecodeOptions::Strict()));
  EXPECT_EQ(o.id, "A<1>&");
  EXPECT_EQ(o.status, Status::kDone);
  EXPECT_EQ(o.created, Sample().created);
  EXPECT_TRUE(o.items.empty());
  EXPECT_FALSE(o.weight.has_value());
  EXPECT_TRUE(o.totals.empty());
  EXPECT_TRUE(o.blob.empty());
  // Decode handles RawMessage before any null check, so it stores the text "null". That is not
  // empty, and kOmitEmpty would still write the member.
  EXPECT_EQ(o.extra.text, "null");
  EXPECT_TRUE(o.any.IsNull());

  // Decoding merges into what is there: elements and records keep members the text does not name.
  Order merged = Sample();
  // The vector is resized from two elements to one and then decoded in place. The first Item keeps
  // sku "x" while its count goes from 2 to 9, and the second is dropped.
  ASSERT_FALSE(Unmarshal("{\"items\":[{\"count\":9}],\"totals\":{\"new\":4}}", merged));
  ASSERT_EQ(merged.items.size(), 1u);
  EXPECT_EQ(merged.items[0].sku, "x");
  EXPECT_EQ(merged.items[0].count, 9);
  // Three keys from Sample plus "new": a map gains or replaces keys and keeps the others.
  EXPECT_EQ(merged.totals.size(), 4u);
}

TEST(RecordTest, RawMembersKeepTheirBytes) {
  Order o;
  const std::string raw = "{ \"b\" : [1, 2.0, \"\\u00e4<\"] }";
  // The spaces outside the braces belong to the enclosing document, so they are not part of the
  // stored text.
  ASSERT_FALSE(Unmarshal("{\"extra\": " + raw + " ,\"id\":\"x\"}", o));
  EXPECT_EQ(o.extra.text, raw);
  // Writing compacts it (and escapes HTML characters unless switched off).
  EXPECT_NE(Marshal(o).value().find("\"extra\":{\"b\":[1,2.0,\"\\u00e4\\u003c\"]}"), std::string::npos);
  EXPECT_NE(Marshal(o, EncodeOptions{false}).value().find("\"extra\":{\"b\":[1,2.0,\"\\u00e4<\"]}"), std::string::npos);
  // From a tree built in code the raw member is the compact form.
  Order from_tree;
  // DecodeValue gives the Decoder no source text, so RawText cannot cut out "[ 1 ]" and marshals
  // the value instead.
  ASSERT_FALSE(DecodeValue(Parse("{\"extra\":[ 1 ]}").value(), from_tree));
  EXPECT_EQ(from_tree.extra.text, "[1]");
}

TEST(RecordTest, TimesKeepTheirOffset) {
  Order o;
  ASSERT_FALSE(Unmarshal("{\"created\":\"2024-05-01T10:20:30.120+02:00\"}", o));
  // Equality compares instants: 10:20:30 at +02:00 is 08:20:30 UTC. The offset is checked apart
  // from that, in seconds, as 2 * 3600 = 7200.
  EXPECT_EQ(o.created, time::Date(2024, 5, 1, 8, 20, 30, 120000000));
  EXPECT_EQ(o.created.Offset(), 7200);
  EXPECT_NE(Marshal(o).value().find("\"created\":\"2024-05-01T10:20:30.12+02:00\""), std::string::npos);
}

struct Base {
  std::string id;
  std::string name;
  static void JsonFields(Fields<Base>& f) {
    f.Field("id", &Base::id);
    f.Field("name", &Base::name);
  }
};

// Its own name and the one promoted from Base collide. Fields::Finish keeps the entry with the
// smaller depth, so the outer name (0) beats the promoted one (1) although Embed is called first.
struct Derived {
  std::int64_t first = 0;
  Base base;
  std::string name;
  std::int64_t count = 0;
  static void JsonFields(Fields<Derived>& f) {
    f.Field("first", &Derived::first);
    // The promoted members take this position in the output, which puts id between first and name.
    f.Embed(&Derived::base);
    f.Field("name", &Derived::name);
    f.Field("count", &Derived::count, kAsString);
    // Has no decode function, so a "twice" in the input is accepted even in strict mode and its
    // value is ignored.
    f.Computed("twice", [](const Derived& d) { return d.count * 2; });
  }
};

TEST(RecordTest, EmbeddedAndSpecialMembers) {
  Derived d;
  d.first = 1;
  d.base = Base{"i", "shadowed"};
  d.name = "own";
  d.count = 21;
  // The text "shadowed" is absent, as the entry for base.name was removed from the field list.
  EXPECT_EQ(Marshal(d).value(), "{\"first\":1,\"id\":\"i\",\"name\":\"own\",\"count\":\"21\",\"twice\":42}");

  Derived back;
  ASSERT_FALSE(Unmarshal("{\"id\":\"j\",\"name\":\"n\",\"count\":\"7\",\"twice\":0}", back, DecodeOptions::Strict()));
  EXPECT_EQ(back.base.id, "j");
  EXPECT_EQ(back.name, "n");
  // Decoding uses the same resolved list, so "name" goes to the outer field and the embedded one
  // is not touched.
  EXPECT_TRUE(back.base.name.empty());
  EXPECT_EQ(back.count, 7);

  // A kAsString field refuses a bare number; the digits have to come inside a string.
  EXPECT_EQ(Unmarshal("{\"count\":7}", back).Text(),
            "json: invalid value for Go struct field Derived.count of type int64: invalid use of ,string struct tag, "
            "trying to unmarshal unquoted value into int64");
  // The string's content is parsed as JSON of its own, and x is not a JSON value.
  EXPECT_EQ(Unmarshal("{\"count\":\"x\"}", back).Text(),
            "json: invalid value for Go struct field Derived.count of type int64: invalid use of ,string struct tag, "
            "trying to unmarshal \"x\" into int64");
}

TEST(RecordTest, DeepDocumentsDoNotExhaustTheStack) {
  // The deepest document the parser accepts, decoded into a tree, copied and written again.
  const std::string text = std::string(10000, '[') + std::string(10000, ']');
  Value v;
  // Decoding into a Value just assigns the tree, so the nesting puts its load on parsing, copying,
  // writing and, at the end of the test, destroying both trees.
  ASSERT_FALSE(Unmarshal(text, v));
  Value copy = v;
  EXPECT_EQ(Marshal(copy).value(), text);
}

}  // namespace veltrano::json::testing
