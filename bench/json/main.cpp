// JSON decoding and encoding: base/json beside nlohmann/json and RapidJSON, on one 1 MB document of
// orders and on one small order decoded and encoded 100,000 times. Prints one table: MB/s of each
// library, the ratio base/json ÷ reference (above 1: base/json is faster), and heap allocations per
// JSON value for the decoders that allocate through operator new.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/json/record.h"
#include "base/json/value.h"
#include "bench/json/alloc_count.h"

namespace {

namespace json = veltrano::json;

// ---------------------------------------------------------------------------------------------------
// The records.

struct Item {
  std::string sku;
  std::string name;
  double grams = 0;
  double price_per_gram = 0;
  double thc_percent = 0;
  std::int64_t quantity = 0;
  std::optional<std::string> note;
  // These keys are repeated by hand in to_json, from_json, RjRead and RjWrite, so a new field has
  // to be added in all of them. Prepare notices a reader that loses a value, because the record no
  // longer encodes to the same text, but it does not compare what the nlohmann and RapidJSON
  // writers produce.
  static void JsonFields(json::Fields<Item>& f) {
    f.Field("sku", &Item::sku);
    f.Field("name", &Item::name);
    f.Field("grams", &Item::grams);
    f.Field("pricePerGram", &Item::price_per_gram);
    f.Field("thcPercent", &Item::thc_percent);
    f.Field("quantity", &Item::quantity);
    f.Field("note", &Item::note);
  }
};

// MakeOrder fills this record by position. The first four members are all strings, so swapping two
// of them would still compile and silently put values under the wrong keys.
struct Party {
  std::string name;
  std::string street;
  std::string city;
  std::string zip;
  std::int64_t birth_year = 0;
  static void JsonFields(json::Fields<Party>& f) {
    f.Field("name", &Party::name);
    f.Field("street", &Party::street);
    f.Field("city", &Party::city);
    f.Field("zip", &Party::zip);
    f.Field("birthYear", &Party::birth_year);
  }
};

struct Order {
  std::string id;
  std::string pharmacy;
  std::string status;
  std::string created_at;
  Party patient;
  std::string prescriber;
  std::vector<Item> items;
  std::int64_t total_cents = 0;
  bool paid = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  static void JsonFields(json::Fields<Order>& f) {
    f.Field("id", &Order::id);
    f.Field("pharmacy", &Order::pharmacy);
    f.Field("status", &Order::status);
    f.Field("createdAt", &Order::created_at);
    f.Field("patient", &Order::patient);
    f.Field("prescriber", &Order::prescriber);
    f.Field("items", &Order::items);
    f.Field("totalCents", &Order::total_cents);
    f.Field("paid", &Order::paid);
    f.Field("tags", &Order::tags);
    f.Field("note", &Order::note);
  }
};

// The small document: a pharmacist's release of one order.
struct Release {
  // main initialises this record by position too, so the order of the members matters.
  std::string order_id;
  std::string pharmacist;
  std::string released_at;
  std::vector<Item> items;
  bool signed_off = false;
  static void JsonFields(json::Fields<Release>& f) {
    f.Field("orderId", &Release::order_id);
    f.Field("pharmacist", &Release::pharmacist);
    f.Field("releasedAt", &Release::released_at);
    f.Field("items", &Release::items);
    // The key and the member differ in name because signed is a C++ keyword.
    f.Field("signed", &Release::signed_off);
  }
};

// Wraps the orders so that the large document, like the small one, has an object at its root. The
// DOM decoders in Measure read the member count of that root.
struct Batch {
  std::vector<Order> orders;
  static void JsonFields(json::Fields<Batch>& f) { f.Field("orders", &Batch::orders); }
};

// nlohmann/json's typed forms.
void to_json(nlohmann::json& j, const Item& v) {
  // A missing note is still written, as null, because from_json looks the key up with at, which
  // throws when it is absent. nlohmann finds these overloads through the namespace of the record
  // type, so they must stay in the same namespace as the records.
  j = nlohmann::json{{"sku", v.sku},
                     {"name", v.name},
                     {"grams", v.grams},
                     {"pricePerGram", v.price_per_gram},
                     {"thcPercent", v.thc_percent},
                     {"quantity", v.quantity},
                     {"note", v.note ? nlohmann::json(*v.note) : nlohmann::json(nullptr)}};
}
void from_json(const nlohmann::json& j, Item& v) {
  j.at("sku").get_to(v.sku);
  j.at("name").get_to(v.name);
  j.at("grams").get_to(v.grams);
  j.at("pricePerGram").get_to(v.price_per_gram);
  j.at("thcPercent").get_to(v.thc_percent);
  j.at("quantity").get_to(v.quantity);
  const auto& note = j.at("note");
  // The reset matters when v already holds a note from earlier use; without it the old text would
  // survive a null.
  if (note.is_null()) {
    v.note.reset();
  } else {
    v.note = note.get<std::string>();
  }
}
void to_json(nlohmann::json& j, const Party& v) {
  j = nlohmann::json{
      {"name", v.name}, {"street", v.street}, {"city", v.city}, {"zip", v.zip}, {"birthYear", v.birth_year}};
}
void from_json(const nlohmann::json& j, Party& v) {
  j.at("name").get_to(v.name);
  j.at("street").get_to(v.street);
  j.at("city").get_to(v.city);
  j.at("zip").get_to(v.zip);
  j.at("birthYear").get_to(v.birth_year);
}
void to_json(nlohmann::json& j, const Order& v) {
  j = nlohmann::json{{"id", v.id},
                     {"pharmacy", v.pharmacy},
                     {"status", v.status},
                     {"createdAt", v.created_at},
                     {"patient", v.patient},
                     {"prescriber", v.prescriber},
                     {"items", v.items},
                     {"totalCents", v.total_cents},
                     {"paid", v.paid},
                     {"tags", v.tags},
                     {"note", v.note ? nlohmann::json(*v.note) : nlohmann::json(nullptr)}};
}
void from_json(const nlohmann::json& j, Order& v) {
  j.at("id").get_to(v.id);
  j.at("pharmacy").get_to(v.pharmacy);
  j.at("status").get_to(v.status);
  j.at("createdAt").get_to(v.created_at);
  j.at("patient").get_to(v.patient);
  j.at("prescriber").get_to(v.prescriber);
  // Converts each element through the from_json for Item, which needs Item to be
  // default-constructible.
  j.at("items").get_to(v.items);
  j.at("totalCents").get_to(v.total_cents);
  j.at("paid").get_to(v.paid);
  j.at("tags").get_to(v.tags);
  const auto& note = j.at("note");
  if (note.is_null()) {
    v.note.reset();
  } else {
    v.note = note.get<std::string>();
  }
}
void to_json(nlohmann::json& j, const Release& v) {
  j = nlohmann::json{{"orderId", v.order_id},
                     {"pharmacist", v.pharmacist},
                     {"releasedAt", v.released_at},
                     {"items", v.items},
                     {"signed", v.signed_off}};
}
void from_json(const nlohmann::json& j, Release& v) {
  j.at("orderId").get_to(v.order_id);
  j.at("pharmacist").get_to(v.pharmacist);
  j.at("releasedAt").get_to(v.released_at);
  j.at("items").get_to(v.items);
  j.at("signed").get_to(v.signed_off);
}
// The outer braces hold one pair that starts with a string, which nlohmann turns into an object
// with the key orders and not into an array.
void to_json(nlohmann::json& j, const Batch& v) { j = nlohmann::json{{"orders", v.orders}}; }
void from_json(const nlohmann::json& j, Batch& v) { j.at("orders").get_to(v.orders); }

// RapidJSON's typed forms, written by hand over its DOM and its writer as its users do.
using RjValue = rapidjson::Value;

// Copies by length, so the record does not depend on the document that owns the characters, and a
// NUL inside the text does not cut it short.
std::string RjString(const RjValue& v) { return std::string(v.GetString(), v.GetStringLength()); }
std::optional<std::string> RjOptString(const RjValue& v) {
  if (v.IsNull()) return std::nullopt;
  return RjString(v);
}

void RjRead(const RjValue& j, Item& v) {
  v.sku = RjString(j["sku"]);
  v.name = RjString(j["name"]);
  v.grams = j["grams"].GetDouble();
  v.price_per_gram = j["pricePerGram"].GetDouble();
  v.thc_percent = j["thcPercent"].GetDouble();
  v.quantity = j["quantity"].GetInt64();
  v.note = RjOptString(j["note"]);
}
void RjRead(const RjValue& j, Party& v) {
  v.name = RjString(j["name"]);
  v.street = RjString(j["street"]);
  v.city = RjString(j["city"]);
  v.zip = RjString(j["zip"]);
  v.birth_year = j["birthYear"].GetInt64();
}
void RjRead(const RjValue& j, Order& v) {
  v.id = RjString(j["id"]);
  v.pharmacy = RjString(j["pharmacy"]);
  v.status = RjString(j["status"]);
  v.created_at = RjString(j["createdAt"]);
  RjRead(j["patient"], v.patient);
  v.prescriber = RjString(j["prescriber"]);
  const auto& items = j["items"].GetArray();
  // Sizes the vector first and then fills the elements in place. Elements left from earlier use
  // are harmless, since RjRead for Item assigns every field.
  v.items.resize(items.Size());
  for (rapidjson::SizeType i = 0; i < items.Size(); ++i) RjRead(items[i], v.items[i]);
  v.total_cents = j["totalCents"].GetInt64();
  v.paid = j["paid"].GetBool();
  const auto& tags = j["tags"].GetArray();
  // push_back appends, so without the clear a reused record would keep its old tags in front of
  // the new ones.
  v.tags.clear();
  for (const auto& t : tags) v.tags.push_back(RjString(t));
  v.note = RjOptString(j["note"]);
}
void RjRead(const RjValue& j, Release& v) {
  v.order_id = RjString(j["orderId"]);
  v.pharmacist = RjString(j["pharmacist"]);
  v.released_at = RjString(j["releasedAt"]);
  const auto& items = j["items"].GetArray();
  v.items.resize(items.Size());
  for (rapidjson::SizeType i = 0; i < items.Size(); ++i) RjRead(items[i], v.items[i]);
  v.signed_off = j["signed"].GetBool();
}
void RjRead(const RjValue& j, Batch& v) {
  const auto& orders = j["orders"].GetArray();
  v.orders.resize(orders.Size());
  for (rapidjson::SizeType i = 0; i < orders.Size(); ++i) RjRead(orders[i], v.orders[i]);
}

using RjWriter = rapidjson::Writer<rapidjson::StringBuffer>;
// Passing the length avoids a search for the terminator and keeps any NUL inside the text.
void RjStr(RjWriter& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }
void RjOptStr(RjWriter& w, const std::optional<std::string>& s) {
  if (s) {
    RjStr(w, *s);
  } else {
    w.Null();
  }
}
// The writer is a stream: each Key must be followed by exactly one value, and each Start call
// needs its End, or the output is not valid JSON. The overloads for nested records must be
// declared before the ones that call them, hence Item and Party before Order, and Order before
// Batch.
void RjWrite(RjWriter& w, const Item& v) {
  w.StartObject();
  w.Key("sku");
  RjStr(w, v.sku);
  w.Key("name");
  RjStr(w, v.name);
  w.Key("grams");
  w.Double(v.grams);
  w.Key("pricePerGram");
  w.Double(v.price_per_gram);
  w.Key("thcPercent");
  w.Double(v.thc_percent);
  w.Key("quantity");
  w.Int64(v.quantity);
  w.Key("note");
  RjOptStr(w, v.note);
  w.EndObject();
}
void RjWrite(RjWriter& w, const Party& v) {
  w.StartObject();
  w.Key("name");
  RjStr(w, v.name);
  w.Key("street");
  RjStr(w, v.street);
  w.Key("city");
  RjStr(w, v.city);
  w.Key("zip");
  RjStr(w, v.zip);
  w.Key("birthYear");
  w.Int64(v.birth_year);
  w.EndObject();
}
void RjWrite(RjWriter& w, const Order& v) {
  w.StartObject();
  w.Key("id");
  RjStr(w, v.id);
  w.Key("pharmacy");
  RjStr(w, v.pharmacy);
  w.Key("status");
  RjStr(w, v.status);
  w.Key("createdAt");
  RjStr(w, v.created_at);
  w.Key("patient");
  RjWrite(w, v.patient);
  w.Key("prescriber");
  RjStr(w, v.prescriber);
  w.Key("items");
  w.StartArray();
  // Each call writes one complete object as an array element; the writer puts the commas in
  // between by itself.
  for (const auto& i : v.items) RjWrite(w, i);
  w.EndArray();
  w.Key("totalCents");
  w.Int64(v.total_cents);
  w.Key("paid");
  w.Bool(v.paid);
  w.Key("tags");
  w.StartArray();
  for (const auto& t : v.tags) RjStr(w, t);
  w.EndArray();
  w.Key("note");
  RjOptStr(w, v.note);
  w.EndObject();
}
void RjWrite(RjWriter& w, const Release& v) {
  w.StartObject();
  w.Key("orderId");
  RjStr(w, v.order_id);
  w.Key("pharmacist");
  RjStr(w, v.pharmacist);
  w.Key("releasedAt");
  RjStr(w, v.released_at);
  w.Key("items");
  w.StartArray();
  for (const auto& i : v.items) RjWrite(w, i);
  w.EndArray();
  w.Key("signed");
  w.Bool(v.signed_off);
  w.EndObject();
}
void RjWrite(RjWriter& w, const Batch& v) {
  w.StartObject();
  w.Key("orders");
  w.StartArray();
  for (const auto& o : v.orders) RjWrite(w, o);
  w.EndArray();
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------------
// The documents: orders with German names, addresses and notes, prices and weights.

Order MakeOrder(std::uint32_t n) {
  // Everything in an order follows from n, so the same numbers give the same document in every
  // run. For n = 4 the id is ord-00000004, the status is "received" because 4 % 3 = 1, the
  // creation time is 2024-05-05T04:04:28.004Z, and there are 1 + 4 % 3 = 2 items. The first of
  // these is CAN-004-00 with 1.25 grams at 9.74.
  static const char* const kNames[] = {"Jürgen Müller", "Käthe Weiß",     "Dr. Björn Schäfer",
                                       "Ömer Yılmaz",   "Anna-Lena Groß", "Ute Fürstenberg"};
  static const char* const kStreets[] = {"Hauptstraße 12", "Am Mühlbach 3a", "Königsallee 101", "Bäckergasse 7"};
  static const char* const kCities[] = {"München", "Köln", "Düsseldorf", "Lübeck", "Nürnberg"};
  static const char* const kStrains[] = {"Cannabisblüten „Bedrocan“ – getrocknet", "Blüten „Pink Kush“, unzerkleinert",
                                         "Extrakt „Tilray 10:10“ (Öl)", "Blüten „Bakerstreet“ – gemahlen"};
  static const char* const kNotes[] = {"Größe prüfen; Übergabe bis 18 Uhr", "Bitte kühl lagern\nnicht schütteln",
                                       "Rücksprache mit Ärztin: Dosierung 0,5 g täglich", "Preis inkl. 19 % MwSt. (€)"};
  Order o;
  char buf[64];
  std::snprintf(buf, sizeof buf, "ord-%08u", n);
  o.id = buf;
  o.pharmacy = "apotheke-am-markt-" + std::to_string(n % 7);
  o.status = n % 3 == 0 ? "in_preparation" : "received";
  // Days run from 1 to 28, so the date exists in every month, February included.
  std::snprintf(buf, sizeof buf, "2024-%02u-%02uT%02u:%02u:%02u.%03uZ", 1 + n % 12, 1 + n % 28, n % 24, n % 60,
                (n * 7) % 60, n % 1000);
  o.created_at = buf;
  // The remainder is at most 89998, so the zip lies between 10000 and 99998 and always has five
  // digits.
  o.patient = Party{kNames[n % 6], kStreets[n % 4], kCities[n % 5], std::to_string(10000 + (n * 7919) % 89999),
                    1940 + static_cast<std::int64_t>(n % 60)};
  // Three places further on in a list of six, so the prescriber's name differs from the patient's.
  o.prescriber = kNames[(n + 3) % 6];
  const std::uint32_t items = 1 + n % 3;
  for (std::uint32_t i = 0; i < items; ++i) {
    Item it;
    std::snprintf(buf, sizeof buf, "CAN-%03u-%02u", (n + i) % 997, i);
    it.sku = buf;
    it.name = kStrains[(n + i) % 4];
    it.grams = 0.25 * (1 + (n + i) % 40);
    it.price_per_gram = 8.5 + 0.01 * ((n * 31 + i) % 300);
    it.thc_percent = 12.5 + 0.1 * ((n + i * 13) % 150);
    it.quantity = 1 + (n + i) % 5;
    // Notes alternate from item to item, so the documents hold both strings and nulls under this
    // key.
    if ((n + i) % 2 == 0) it.note = kNotes[(n + i) % 4];
    o.items.push_back(std::move(it));
  }
  // Spread over 1000 to 500999 by n alone; it is not the sum of the items.
  o.total_cents = 1000 + (n * 104729) % 500000;
  o.paid = n % 2 == 0;
  o.tags = {"rezept", n % 2 == 0 ? "eilig" : "kühl lagern"};
  if (n % 4 == 0) o.note = kNotes[n % 4];
  return o;
}

// The two overloads let Measure take a number from either record type after decoding, so that the
// decoded result is used.
std::size_t Size(const Batch& b) { return b.orders.size(); }
std::size_t Size(const Release& r) { return r.items.size(); }

// Ends the program on an encoding error, so callers can use the text without a check. Besides
// being timed, it makes the documents and serves as the comparison in Prepare.
std::string MarshalOrDie(const auto& v) {
  auto text = json::Marshal(v);
  if (!text) {
    std::fprintf(stderr, "json bench: encoding failed: %s\n", text.error().Text().c_str());
    std::exit(1);
  }
  return *text;
}

// ---------------------------------------------------------------------------------------------------
// Timing.

using Clock = std::chrono::steady_clock;
// Volatile, so every store must really happen and the sizes fed into it have to be computed;
// otherwise the optimiser could drop work whose result nobody reads. It is written as g_sink =
// g_sink + x because C++20 deprecates compound assignment to a volatile.
volatile std::size_t g_sink = 0;

struct Rates {
  double base, nlohmann, rapidjson;
};

// The best of `rounds` runs of `iters` calls of each, in MB/s of `mb` per run. The three take turns
// within each round, so that load from elsewhere on the machine falls on all of them alike.
Rates Measure3(int rounds, int iters, double mb, const std::function<void()>& base,
               const std::function<void()>& nlohmann, const std::function<void()>& rapidjson) {
  double best[3] = {1e100, 1e100, 1e100};
  // The order here fixes the meaning of best[0] to best[2] and has to match the members of Rates.
  // All three are called through std::function, so the cost of that call falls on each alike.
  const std::function<void()>* fs[3] = {&base, &nlohmann, &rapidjson};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const auto start = Clock::now();
      for (int i = 0; i < iters; ++i) (*fs[k])();
      best[k] = std::min(best[k], std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  // The shortest time gives the highest rate: with mb = 10, a best run of 0.05 s comes out as 200
  // MB/s.
  return Rates{mb / best[0], mb / best[1], mb / best[2]};
}

std::size_t CountValues(const json::Value& v) {
  // Starts at 1 for the value itself, then adds its children. Keys are not counted: {"a":[1,2]}
  // gives 4, for the object, the array and the two numbers.
  std::size_t n = 1;
  for (const auto& i : v.Items()) n += CountValues(i);
  for (const auto& m : v.Members()) n += CountValues(m.value);
  return n;
}

// Heap allocations of one call, per JSON value of the document.
double AllocsPerValue(const std::function<void()>& f, std::size_t values) {
  // The counter covers the whole program, so the difference is right only while nothing else
  // allocates during f.
  const std::uint64_t before = AllocationCount();
  f();
  return static_cast<double>(AllocationCount() - before) / static_cast<double>(values);
}

struct Row {
  std::string name;
  Rates mbs{};
  // A negative value means not measured, and Cell prints it as "-". The encode rows keep it, as do
  // all rows when the build does not count allocations.
  double base_allocs = -1, nlohmann_allocs = -1;
};

void Fail(const char* what) {
  std::fprintf(stderr, "json bench: %s\n", what);
  std::exit(1);
}

template <class T>
struct Case {
  // One document in every form the benchmarks need. The caller fills records and iters, Prepare
  // derives the text and the three trees from records, and the label comes last because it may
  // quote the length of the text.
  std::string label;
  std::string text;
  int iters = 1;
  json::Value dom;
  nlohmann::json nl;
  rapidjson::Document rj;
  T records;
};

template <class T>
void Measure(Case<T>& c, int rounds, std::vector<Row>& rows) {
  // The megabytes of one whole run, not of one call, since Measure3 times all iterations together:
  // 1,000,000 bytes decoded 10 times make 10 MB.
  const double mb = static_cast<double>(c.text.size()) * c.iters / 1e6;
  const std::size_t values = CountValues(c.dom);
  const auto parse_base = [&] {
    auto v = json::Parse(c.text);
    if (!v) Fail("base/json refused the document");
    g_sink = g_sink + v->Members().size();
  };
  const auto parse_nl = [&] {
    auto v = nlohmann::json::parse(c.text);
    g_sink = g_sink + v.size();
  };
  const auto parse_rj = [&] {
    rapidjson::Document d;
    // Parses with RapidJSON's default flags, which may leave a double slightly off; the typed
    // decoder below asks for full precision instead.
    d.Parse(c.text.data(), c.text.size());
    if (d.HasParseError()) Fail("RapidJSON refused the document");
    g_sink = g_sink + d.MemberCount();
  };
  Row dd{"decode DOM " + c.label, Measure3(rounds, c.iters, mb, parse_base, parse_nl, parse_rj)};
  // Allocations come from one extra call of each decoder after the timing, so counting them does
  // not affect the rates above.
  if (CountingAllocations()) {
    dd.base_allocs = AllocsPerValue(parse_base, values);
    dd.nlohmann_allocs = AllocsPerValue(parse_nl, values);
  }
  rows.push_back(dd);

  rows.push_back(
      Row{"encode DOM " + c.label, Measure3(
                                       rounds, c.iters, mb, [&] { g_sink = g_sink + c.dom.Marshal().size(); },
                                       [&] { g_sink = g_sink + c.nl.dump().size(); },
                                       [&] {
                                         // A new buffer for each call, so that growing the output
                                         // is part of the cost here, as it is for the two
                                         // libraries that return a new string.
                                         rapidjson::StringBuffer sb;
                                         RjWriter w(sb);
                                         c.rj.Accept(w);
                                         g_sink = g_sink + sb.GetSize();
                                       })});

  const auto dec_base = [&] {
    T out;
    // Unmarshal returns an error, so a true result means failure, the reverse of the results of
    // Parse and Marshal.
    if (json::Unmarshal(c.text, out)) Fail("base/json could not decode the records");
    g_sink = g_sink + Size(out);
  };
  const auto dec_nl = [&] {
    T out = nlohmann::json::parse(c.text).template get<T>();
    g_sink = g_sink + Size(out);
  };
  const auto dec_rj = [&] {
    rapidjson::Document doc;
    // Full precision makes the doubles exact. Prepare uses the same flag, so its comparison holds
    // for the decoder that is timed here.
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(c.text.data(), c.text.size());
    T out;
    RjRead(doc, out);
    g_sink = g_sink + Size(out);
  };
  Row td{"decode typed " + c.label, Measure3(rounds, c.iters, mb, dec_base, dec_nl, dec_rj)};
  if (CountingAllocations()) {
    td.base_allocs = AllocsPerValue(dec_base, values);
    td.nlohmann_allocs = AllocsPerValue(dec_nl, values);
  }
  rows.push_back(td);

  // The nlohmann form first builds a tree from the records and then dumps it, and both steps are
  // timed; the RapidJSON form writes from the records without a tree.
  rows.push_back(
      Row{"encode typed " + c.label, Measure3(
                                         rounds, c.iters, mb, [&] { g_sink = g_sink + MarshalOrDie(c.records).size(); },
                                         [&] { g_sink = g_sink + nlohmann::json(c.records).dump().size(); },
                                         [&] {
                                           rapidjson::StringBuffer sb;
                                           RjWriter w(sb);
                                           RjWrite(w, c.records);
                                           g_sink = g_sink + sb.GetSize();
                                         })});
}

// Builds the three trees, and checks that every library reads the same records back.
template <class T>
void Prepare(Case<T>& c) {
  // The text must come first: the three trees and the three decoded copies below are all read from
  // it.
  c.text = MarshalOrDie(c.records);
  auto dom = json::Parse(c.text);
  if (!dom) Fail("base/json refused its own document");
  c.dom = std::move(*dom);
  c.nl = nlohmann::json::parse(c.text);
  c.rj.Parse(c.text.data(), c.text.size());
  T a, b, d;
  if (json::Unmarshal(c.text, a)) Fail("base/json could not decode the records");
  b = nlohmann::json::parse(c.text).template get<T>();
  rapidjson::Document doc;
  doc.Parse<rapidjson::kParseFullPrecisionFlag>(c.text.data(), c.text.size());
  RjRead(doc, d);
  // The records have no equality operator, so they are compared by encoding each copy again with
  // base/json. A field that a reader skipped or rounded gives a different text and stops the
  // program before anything is timed.
  if (MarshalOrDie(a) != c.text || MarshalOrDie(b) != c.text || MarshalOrDie(d) != c.text) {
    Fail("the libraries read different records from the document");
  }
}

std::string Cell(double v, const char* fmt) {
  // fmt must take exactly one double, as "%.2f" does: 1.234 becomes "1.23".
  if (v < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const std::size_t large_bytes = tiny ? 20'000 : 1'000'000;
  const int small_iters = tiny ? 100 : 100'000;
  const int large_iters = tiny ? 1 : 10;
  const int rounds = tiny ? 1 : 5;

  Case<Batch> large;
  // Each check encodes the whole batch again, so orders are added 64 at a time and not singly. The
  // loop stops at the first size that reaches the limit, so the document can exceed it by up to
  // one block. Order numbers run on without gaps: 0 to 63, then 64 to 127.
  for (std::uint32_t n = 0; MarshalOrDie(large.records).size() < large_bytes; n += 64) {
    for (std::uint32_t k = n; k < n + 64; ++k) large.records.orders.push_back(MakeOrder(k));
  }
  large.iters = large_iters;
  Prepare(large);
  // Set after Prepare, which fills the text. The division drops the remainder, so 51,900 bytes
  // would show as 51 kB.
  large.label = tiny ? std::to_string(large.text.size() / 1000) + " kB" : "1 MB";

  Case<Release> small;
  {
    // Order 4 supplies the id, the time and the first item; that item then gets a fixed name and
    // note, so the small document is the same in tiny and full runs.
    Order o = MakeOrder(4);
    Item item = o.items[0];
    item.name = "Blüten „Pink Kush“";
    item.note = "Kühl lagern, vor Licht schützen";
    small.records = Release{o.id, "Dr. rer. nat. Käthe Weiß-Schönberger", o.created_at, {item}, true};
  }
  small.iters = small_iters;
  Prepare(small);
  small.label = std::to_string(small.text.size()) + " B x" + std::to_string(small_iters);

  std::vector<Row> rows;
  Measure(large, rounds, rows);
  Measure(small, rounds, rows);

  std::printf("%-24s %10s %10s %7s %10s %7s %13s %13s\n", "case", "base MB/s", "nlohmann", "ratio", "RapidJSON",
              "ratio", "allocs/value", "nl allocs/v");
  for (const Row& r : rows) {
    // The strings returned by Cell are temporaries that live until the end of this statement, so
    // the pointers from c_str stay valid for the whole call.
    std::printf("%-24s %10.1f %10.1f %7.2f %10.1f %7.2f %13s %13s\n", r.name.c_str(), r.mbs.base, r.mbs.nlohmann,
                r.mbs.base / r.mbs.nlohmann, r.mbs.rapidjson, r.mbs.base / r.mbs.rapidjson,
                Cell(r.base_allocs, "%.2f").c_str(), Cell(r.nlohmann_allocs, "%.2f").c_str());
  }
  std::printf(
      "method: one process, the same text for all three, taking turns in each round; best of %d runs of %d calls "
      "(large) and %d calls (small); "
      "MB/s of JSON text; ratio = base/json ÷ reference (1 = equal, above 1 = base/json faster); decode DOM = text "
      "to tree (base/json keeps number literals, RapidJSON converts them with its default, inexact flags, "
      "nlohmann::json sorts members); decode typed = text to records, every value exact (base/json Unmarshal, "
      "nlohmann parse+get, RapidJSON Parse with full precision + hand-written reading); "
      "allocs/value = operator new calls per JSON value (RapidJSON pools its memory, not counted)%s.\n",
      rounds, large_iters, small_iters, CountingAllocations() ? "" : "; allocations not counted under the sanitizers");
  return 0;
}
