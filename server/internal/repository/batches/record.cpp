/*
 * Translates a batch into its JSON document and back through plain record structs that mirror the
 * document. Encode first turns enumerations into words, which can fail, then fills a record and
 * marshals it. Decode unmarshals, checks the record tag, parses number, charge, day and words, and
 * builds the batch only once these have succeeded. The JsonFields functions fix member names,
 * their order and which members vanish when empty, so a change there changes the stored format.
 * The word tables are shared by both directions.
 */
#include "server/internal/repository/batches/record.h"

#include "base/json/record.h"

namespace veltrano::repository::batches::detail {

using namespace veltrano::batchproduction;

// The numbers are the domain enumerators cast to unsigned, while documents hold only the words.
// Changing a word makes documents already stored with it unreadable; a new enumerator needs an
// entry here or Encode fails. The tables are filled during static initialisation, so code running
// in another file's initialisers must not rely on them.
const WordTable kKindWords = {{0, "unknown"}, {1, "flower"}, {2, "extract"}};
// Zero is the ordinary word "none" here. It is written out like the others, and an empty route is
// refused on reading.
const WordTable kRouteWords = {{0, "none"}, {1, "inhalation"}, {2, "peroral"}};
const WordTable kStatusWords = {{0, "unknown"}, {1, "open"}, {2, "released"}};
const WordTable kSignatureKindWords = {{0, "unknown"}, {1, "internal-release"}, {2, "qes-hba"}, {3, "drawn"}};
const WordTable kRoleWords = {{0, "unknown"}, {1, "admin"}, {2, "pharmacist"}, {3, "assistant"}};
const WordTable kSourceWords = {{0, "unknown"}, {1, "platform"}, {2, "settings"}};

// The first entry with the number wins, so a number must not appear twice with different words.
Result<std::string> WordOf(const WordTable& table, unsigned number) {
  for (const auto& [n, word] : table) {
    if (n == number) return std::string(word);
  }
  return Fail(errors::Errorf("batches: %d is outside the stored vocabulary", number));
}

// There is no fallback to entry 0: a member read as null arrives as an empty string, matches no
// word and is refused.
Result<unsigned> ValueOf(const WordTable& table, std::string_view word) {
  for (const auto& [n, w] : table) {
    if (w == word) return n;
  }
  return Fail(errors::Errorf("batches: %q is not a stored vocabulary word", word));
}

std::string DayWord(const production::Day& day) { return day.IsZero() ? std::string() : day.String(); }

// Checks the calendar by hand before a time value is formed, so an impossible date is refused and
// cannot roll over into the next month. The empty text is the counterpart of what DayWord writes
// for the zero day.
Result<production::Day> ParseDay(std::string_view text) {
  if (text.empty()) return production::Day();
  const auto refuse = [&] {
    return Fail(errors::Errorf("batches: stored day %q: %w", text,
                               errors::New("not an existing calendar date of the form YYYY-MM-DD")));
  };
  // The length test comes first, which makes the fixed indexes valid: "20250101" has 8 characters
  // and stops here, as does "2025-3-07" with 9.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return refuse();
  // Accepts digits only, so signs and blanks are refused. With at most four digits the value stays
  // within 9999 and cannot overflow.
  const auto number = [&](std::size_t from, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + len; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0;
  int month = 0;
  int day = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return refuse();
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Has to precede the table lookup, which uses month - 1 as index.
  if (month < 1 || month > 12 || day < 1) return refuse();
  // 2024 is a leap year, 1900 is not, 2000 is again.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // For 2025-02-30 the limit is 28 + 0, so day 30 is refused; for 2024-02-29 it is 28 + 1, so day
  // 29 passes.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return refuse();
  // The time values start at year 1; a year 0 date cannot be formed.
  if (year < 1) return refuse();
  // Noon in UTC, read back in UTC, gives exactly the parsed calendar day, whatever the zone of the
  // machine.
  return production::DayOf(time::Date(year, month, day, 12), time::Zone::UTC());
}

namespace {

// Members are written even when empty. Role and source hold words from kRoleWords and
// kSourceWords, not numbers.
struct accountRecord {
  std::string id;
  std::string username;
  std::string role;
  std::string source;
  std::string tenant;

  static void JsonFields(json::Fields<accountRecord>& f) {
    f.Field("id", &accountRecord::id);
    f.Field("username", &accountRecord::username);
    f.Field("role", &accountRecord::role);
    f.Field("source", &accountRecord::source);
    f.Field("tenant", &accountRecord::tenant);
  }
};

struct certificateRecord {
  std::string subject;
  std::string serial;
  std::optional<std::vector<std::string>> chain;  // null without a list

  static void JsonFields(json::Fields<certificateRecord>& f) {
    f.Field("subject", &certificateRecord::subject, json::kOmitEmpty);
    f.Field("serial", &certificateRecord::serial, json::kOmitEmpty);
    // Not omitted when empty: a certificate without a chain shows "chain":null in the document.
    f.Field("chain", &certificateRecord::chain);
  }
};

// A struct of its own so that the presence of a drawing survives separately from its content: an
// empty image is still written inside the object.
struct drawingRecord {
  std::string image;

  static void JsonFields(json::Fields<drawingRecord>& f) { f.Field("image", &drawingRecord::image); }
};

// The signature of a released batch. Account, certificate and drawing are optional and leave no
// member behind when absent, while value, signedBy, signedAt and payloadVersion appear in each
// release.
struct releaseRecord {
  std::string kind;
  std::string algorithm;
  std::string value;
  std::string signedBy;
  time::Time signedAt;
  int payloadVersion = 0;
  std::optional<accountRecord> account;
  std::optional<certificateRecord> certificate;
  std::optional<drawingRecord> drawing;
  std::string container;

  static void JsonFields(json::Fields<releaseRecord>& f) {
    f.Field("kind", &releaseRecord::kind);
    f.Field("algorithm", &releaseRecord::algorithm, json::kOmitEmpty);
    f.Field("value", &releaseRecord::value);
    f.Field("signedBy", &releaseRecord::signedBy);
    f.Field("signedAt", &releaseRecord::signedAt);
    f.Field("payloadVersion", &releaseRecord::payloadVersion);
    f.Field("account", &releaseRecord::account, json::kOmitEmpty);
    f.Field("certificate", &releaseRecord::certificate, json::kOmitEmpty);
    f.Field("drawing", &releaseRecord::drawing, json::kOmitEmpty);
    // containerWord gives "" for an unknown container, so the member is then left out.
    f.Field("container", &releaseRecord::container, json::kOmitEmpty);
  }
};

// Name, kind and irradiated are always written; the other texts are dropped when empty and read
// back as empty strings.
struct productRecord {
  std::string name;
  std::string key;
  std::string id;
  std::string pzn;
  std::string category;
  std::string kind;
  std::string genetics;
  std::string producer;
  std::string thc;
  std::string cbd;
  bool irradiated = false;

  static void JsonFields(json::Fields<productRecord>& f) {
    f.Field("name", &productRecord::name);
    f.Field("key", &productRecord::key, json::kOmitEmpty);
    f.Field("id", &productRecord::id, json::kOmitEmpty);
    f.Field("pzn", &productRecord::pzn, json::kOmitEmpty);
    f.Field("category", &productRecord::category, json::kOmitEmpty);
    f.Field("kind", &productRecord::kind);
    f.Field("genetics", &productRecord::genetics, json::kOmitEmpty);
    f.Field("producer", &productRecord::producer, json::kOmitEmpty);
    f.Field("thc", &productRecord::thc, json::kOmitEmpty);
    f.Field("cbd", &productRecord::cbd, json::kOmitEmpty);
    f.Field("irradiated", &productRecord::irradiated);
  }
};

struct productTypeRecord {
  std::string key;
  std::string plausibilityDocNumber;
  std::string manufactureDocNumber;
  std::string inspectionDocNumber;
  std::string releasedBy;
  time::Time releasedAt;

  static void JsonFields(json::Fields<productTypeRecord>& f) {
    f.Field("key", &productTypeRecord::key);
    f.Field("plausibilityDocNumber", &productTypeRecord::plausibilityDocNumber, json::kOmitEmpty);
    f.Field("manufactureDocNumber", &productTypeRecord::manufactureDocNumber, json::kOmitEmpty);
    f.Field("inspectionDocNumber", &productTypeRecord::inspectionDocNumber, json::kOmitEmpty);
    f.Field("releasedBy", &productTypeRecord::releasedBy, json::kOmitEmpty);
    // Written even when unset; a zero time appears as "0001-01-01T00:00:00Z".
    f.Field("releasedAt", &productTypeRecord::releasedAt);
  }
};

struct record {
  // Stored as "record". It tells batches from the sequence records in the same collection, and
  // Decode accepts only "batch".
  std::string kind;
  std::string batchNumber;
  std::string sourceBatch;
  std::string day;
  productRecord product;
  std::string applicationRoute;
  std::string correctionFactor;
  std::string targetContent;
  std::optional<productTypeRecord> productType;
  // Weights are whole milligrams in 64-bit integers, so no rounding takes place on the way in or
  // out.
  std::int64_t fillWeightMg = 0;
  int packageCount = 0;
  std::int64_t totalWeightMg = 0;
  time::Time producedAt;
  time::Time usableUntil;
  std::string operatorName;
  std::string inspection;
  std::string storageLocation;
  std::string notes;
  std::string scale;
  // Three states are kept apart: no list is null, an empty list is [], and otherwise the amounts
  // stand in weighing order as given.
  std::optional<std::vector<std::int64_t>> weighedAmountsMg;
  int soldCount = 0;
  std::string status;
  std::optional<releaseRecord> release;
  time::Time createdAt;
  time::Time updatedAt;

  static void JsonFields(json::Fields<record>& f) {
    f.Field("record", &record::kind);
    f.Field("batchNumber", &record::batchNumber);
    f.Field("sourceBatch", &record::sourceBatch);
    f.Field("day", &record::day);
    f.Field("product", &record::product);
    f.Field("applicationRoute", &record::applicationRoute);
    f.Field("correctionFactor", &record::correctionFactor, json::kOmitEmpty);
    f.Field("targetContent", &record::targetContent, json::kOmitEmpty);
    f.Field("productType", &record::productType, json::kOmitEmpty);
    f.Field("fillWeightMg", &record::fillWeightMg);
    f.Field("packageCount", &record::packageCount);
    f.Field("totalWeightMg", &record::totalWeightMg);
    f.Field("producedAt", &record::producedAt);
    f.Field("usableUntil", &record::usableUntil);
    // The field is called operatorName because operator is a C++ keyword; the document says
    // "operator".
    f.Field("operator", &record::operatorName, json::kOmitEmpty);
    f.Field("inspection", &record::inspection, json::kOmitEmpty);
    f.Field("storageLocation", &record::storageLocation, json::kOmitEmpty);
    f.Field("notes", &record::notes, json::kOmitEmpty);
    f.Field("scale", &record::scale, json::kOmitEmpty);
    f.Field("weighedAmountsMg", &record::weighedAmountsMg);
    f.Field("soldCount", &record::soldCount);
    f.Field("status", &record::status);
    f.Field("release", &record::release, json::kOmitEmpty);
    f.Field("createdAt", &record::createdAt);
    f.Field("updatedAt", &record::updatedAt);
  }
};

// Unlike WordOf this cannot fail. Number 0 gives "", which drops the member, and a number outside
// 0 to 3, such as 7, is written as "unknown". The numbers must stay in step with the enumerators
// named in containerOf.
std::string containerWord(signatures::Container c) {
  switch (static_cast<unsigned>(c)) {
    case 0: return "";
    case 1: return "raw-pkcs11";
    case 2: return "simulated";
    case 3: return "cades";
  }
  return "unknown";
}

// Lenient on purpose of the format: a missing member, "unknown" or an unfamiliar word all read as
// kUnknown, where the other vocabularies would refuse the document.
signatures::Container containerOf(std::string_view word) {
  if (word == "cades") return signatures::Container::kCAdES;
  if (word == "simulated") return signatures::Container::kSimulated;
  if (word == "raw-pkcs11") return signatures::Container::kRawPKCS11;
  return signatures::Container::kUnknown;
}

// An unsigned batch is a success holding an empty optional; an error means that a kind, role or
// source has no stored word.
Result<std::optional<releaseRecord>> encodeRelease(const std::optional<Signature>& signature) {
  if (!signature) return std::optional<releaseRecord>();
  const Signature& s = *signature;
  releaseRecord r;
  auto kind = WordOf(kSignatureKindWords, static_cast<unsigned>(s.Kind));
  if (!kind) return Fail(kind.error());
  r.kind = *kind;
  if (s.Drawing) r.drawing = drawingRecord{s.Drawing->Image};
  r.algorithm = s.Algorithm;
  r.value = s.Value;
  r.signedBy = s.SignedBy;
  r.signedAt = s.SignedAt;
  r.payloadVersion = s.PayloadVersion;
  r.container = containerWord(s.Container);
  if (s.Account) {
    auto role = WordOf(kRoleWords, static_cast<unsigned>(s.Account->Role));
    if (!role) return Fail(role.error());
    auto source = WordOf(kSourceWords, static_cast<unsigned>(s.Account->Source));
    if (!source) return Fail(source.error());
    r.account = accountRecord{s.Account->ID, s.Account->Username, *role, *source, s.Account->Tenant};
  }
  if (s.Certificate) {
    certificateRecord c{s.Certificate->Subject, s.Certificate->Serial, std::nullopt};
    // An empty chain is stored as null, so here, unlike with the weights, an empty list and no
    // list are the same thing.
    if (!s.Certificate->Chain.empty()) c.chain = s.Certificate->Chain;
    r.certificate = std::move(c);
  }
  return std::optional<releaseRecord>(std::move(r));
}

// Mirrors encodeRelease: words are looked up strictly for kind, role and source, and a null chain
// becomes an empty one.
Result<std::optional<Signature>> decodeRelease(const std::optional<releaseRecord>& release) {
  if (!release) return std::optional<Signature>();
  const releaseRecord& r = *release;
  Signature s;
  auto kind = ValueOf(kSignatureKindWords, r.kind);
  if (!kind) return Fail(kind.error());
  s.Kind = static_cast<SignatureKind>(*kind);
  if (r.drawing) s.Drawing = signatures::Drawing{r.drawing->image};
  s.Container = containerOf(r.container);
  s.Algorithm = r.algorithm;
  s.Value = r.value;
  s.SignedBy = r.signedBy;
  s.SignedAt = r.signedAt;
  s.PayloadVersion = r.payloadVersion;
  if (r.account) {
    auto role = ValueOf(kRoleWords, r.account->role);
    if (!role) return Fail(role.error());
    auto source = ValueOf(kSourceWords, r.account->source);
    if (!source) return Fail(source.error());
    // The role and source numbers come from the tables, so the casts yield only values listed
    // there.
    s.Account = Account{r.account->id, r.account->username, static_cast<AccountRole>(*role),
                        static_cast<AccountSource>(*source), r.account->tenant};
  }
  if (r.certificate) {
    s.Certificate = signatures::Certificate{r.certificate->subject, r.certificate->serial,
                                            r.certificate->chain.value_or(std::vector<std::string>())};
  }
  return std::optional<Signature>(std::move(s));
}

std::optional<productTypeRecord> encodeProductType(const std::optional<ProductTypeRef>& ref) {
  if (!ref) return std::nullopt;
  // Filled by position. Neighbouring members are all strings, so a changed order in the struct
  // would still compile and swap the document numbers; the same holds for the product below.
  return productTypeRecord{ref->Key,        ref->DocNrPlausibility, ref->DocNrManufacture, ref->DocNrInspection,
                           ref->ReleasedBy, ref->ReleasedAt};
}

std::optional<ProductTypeRef> decodeProductType(const std::optional<productTypeRecord>& r) {
  if (!r) return std::nullopt;
  return ProductTypeRef{
      r->key, r->plausibilityDocNumber, r->manufactureDocNumber, r->inspectionDocNumber, r->releasedBy, r->releasedAt};
}

}  // namespace

// The steps that can fail for want of a word run before the record is filled, so an unknown status
// such as number 3 ends here without any document.
Result<std::string> Encode(const Batch& b) {
  auto kind = WordOf(kKindWords, static_cast<unsigned>(b.Product.Kind));
  if (!kind) return Fail(kind.error());
  auto route = WordOf(kRouteWords, static_cast<unsigned>(b.ApplicationRoute));
  if (!route) return Fail(route.error());
  auto status = WordOf(kStatusWords, static_cast<unsigned>(b.Status));
  if (!status) return Fail(status.error());
  auto release = encodeRelease(b.Signature);
  if (!release) return Fail(release.error());

  record r;
  if (b.ActualWeights) {
    // Creates the list before the loop, so an empty weight list is written as [] and not as null.
    r.weighedAmountsMg.emplace();
    for (const Milligrams& w : *b.ActualWeights) r.weighedAmountsMg->push_back(w.Count());
  }
  r.day = DayWord(b.Day);
  r.productType = encodeProductType(b.ProductTypeRef);
  // The tag that Decode demands.
  r.kind = "batch";
  r.batchNumber = b.Nr.String();
  r.sourceBatch = b.Charge.String();
  const Product& p = b.Product;
  r.product =
      productRecord{p.Name, p.Key, p.ID, p.PZN, p.Category, *kind, p.Genetics, p.Producer, p.THC, p.CBD, p.Irradiated};
  r.applicationRoute = *route;
  r.correctionFactor = b.CorrectionFactor;
  r.targetContent = b.TargetContent;
  r.fillWeightMg = b.FillWeight.Count();
  r.packageCount = b.PackageCount;
  r.totalWeightMg = b.TotalWeight.Count();
  r.producedAt = b.ProducedAt;
  r.usableUntil = b.UsableUntil;
  r.operatorName = b.Operator;
  r.inspection = b.Inspection;
  r.storageLocation = b.StorageLocation;
  r.notes = b.Notes;
  r.scale = b.Scale;
  r.soldCount = b.SoldCount;
  r.status = *status;
  r.release = std::move(*release);
  r.createdAt = b.CreatedAt;
  r.updatedAt = b.UpdatedAt;
  return json::Marshal(r);
}

// The first problem found decides the error. Nothing is returned for a partly readable document,
// so callers never see a batch with guessed or default enumerations.
Result<Batch> Decode(std::string_view payload) {
  record r;
  if (veltrano::Error err = json::Unmarshal(payload, r))
    return Fail(errors::Errorf("batches: unreadable record: %w", err));
  // Checked before the other members, so a sequence record is reported as the wrong kind of record
  // and not as one with a bad number.
  if (r.kind != "batch") return Fail(errors::Errorf("batches: record %q is not a production run", r.kind));
  auto nr = ParseNr(r.batchNumber);
  if (!nr) return Fail(errors::Errorf("batches: stored number %q: %w", r.batchNumber, nr.error()));
  // The charge is normalised, for example " ab-12 / x " becomes "AB-12X", so encoding the batch
  // again can give a different text. The number is read more strictly: "a-d01" is refused.
  auto charge = ParseCharge(r.sourceBatch);
  if (!charge) return Fail(errors::Errorf("batches: stored charge %q: %w", r.sourceBatch, charge.error()));
  auto day = ParseDay(r.day);
  if (!day) return Fail(day.error());
  auto kind = ValueOf(kKindWords, r.product.kind);
  if (!kind) return Fail(kind.error());
  auto route = ValueOf(kRouteWords, r.applicationRoute);
  if (!route) return Fail(route.error());
  auto status = ValueOf(kStatusWords, r.status);
  if (!status) return Fail(status.error());
  auto signature = decodeRelease(r.release);
  if (!signature) return Fail(signature.error());

  // Beyond this point nothing can fail; the rest copies checked values.
  Batch b;
  if (r.weighedAmountsMg) {
    // An empty stored list must become a present, empty list, so it is created before the loop.
    b.ActualWeights.emplace();
    for (std::int64_t w : *r.weighedAmountsMg) b.ActualWeights->push_back(Milligrams(w));
  }
  b.ProductTypeRef = decodeProductType(r.productType);
  b.Nr = *nr;
  b.Charge = *charge;
  b.Day = *day;
  const productRecord& p = r.product;
  // Filled by position in the same order as the productRecord in Encode; the two lists have to
  // change together.
  b.Product = Product{p.name,     p.key,      p.id,  p.pzn, p.category,  static_cast<Kind>(*kind),
                      p.genetics, p.producer, p.thc, p.cbd, p.irradiated};
  b.ApplicationRoute = static_cast<Route>(*route);
  b.CorrectionFactor = r.correctionFactor;
  b.TargetContent = r.targetContent;
  b.FillWeight = Milligrams(r.fillWeightMg);
  b.PackageCount = r.packageCount;
  b.TotalWeight = Milligrams(r.totalWeightMg);
  b.ProducedAt = r.producedAt;
  b.UsableUntil = r.usableUntil;
  b.Operator = r.operatorName;
  b.Inspection = r.inspection;
  b.StorageLocation = r.storageLocation;
  b.Notes = r.notes;
  b.Scale = r.scale;
  b.SoldCount = r.soldCount;
  b.Status = static_cast<Status>(*status);
  b.Signature = std::move(*signature);
  b.CreatedAt = r.createdAt;
  b.UpdatedAt = r.updatedAt;
  return b;
}

}  // namespace veltrano::repository::batches::detail
