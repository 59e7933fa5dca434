/*
 * Turns a user's request and the caller's facts into a batch, then guards what happens to that
 * batch later: weighing, sale and removal. Creation runs raw text through the charge, factor and
 * use-by checks, derives the number last, and fills the record once nothing can be refused any
 * more. Refusals mostly travel as an Error with a code; the run and quota checks and the use-by
 * window bring error types of their own. The changing methods check before they assign, so a
 * refused call leaves the batch as it was. Weights are taken before release, sales after it.
 */
#include "server/internal/domain/batchproduction/batch.h"

#include <limits>

#include "base/format.h"
#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::batchproduction {

std::string String(Status s) {
  switch (s) {
    case Status::kOpen: return "open";
    case Status::kReleased: return "released";
  }
  return "unknown";
}

std::string String(Kind k) {
  switch (k) {
    case Kind::kFlower: return "flower";
    case Kind::kExtract: return "extract";
  }
  return "unknown";
}

std::string String(Route r) {
  switch (r) {
    case Route::kInhalation: return "inhalation";
    case Route::kPeroral: return "peroral";
    // Leaves the switch so that kNone and values outside the enum share one word.
    case Route::kNone: break;
  }
  return "none";
}

std::string Milligrams::String() const {
  // Through the unsigned magnitude, so that the smallest value prints too.
  const std::uint64_t abs = mg_ < 0 ? 0 - static_cast<std::uint64_t>(mg_) : static_cast<std::uint64_t>(mg_);
  // The sign is printed apart from the magnitude because the whole part may be 0: -250 gives 0 and
  // 250, which without the prefix would read as a positive "0.250 g".
  return Sprintf("%s%d.%03d g", mg_ < 0 ? "-" : "", abs / 1000, abs % 1000);
}

namespace {

// Tests single bytes. The bytes of a multi-byte UTF-8 letter such as "ä" lie outside these ranges,
// so ParseCharge drops them and ParseNr refuses them.
bool numberByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'; }

// The number defaults to empty for refusals raised before a batch has one; Message then leaves it
// out of the prefix.
veltrano::Error refuse(std::string_view code, const Nr& nr = Nr()) {
  Error e(code);
  e.Nr = nr;
  return e;
}

}  // namespace

Result<Charge> ParseCharge(std::string_view text) {
  // Upper-casing must come before the filter, which keeps capitals only: " stra-51b / x " becomes
  // "STRA-51BX", while filtering first would leave just "-51".
  const std::string upper = text::ToUpper(text::TrimSpace(text));
  std::string kept;
  for (char c : upper) {
    if (numberByte(c)) kept.push_back(c);
  }
  if (kept.empty()) return Fail(refuse(kCodeChargeRequired));
  return Charge(std::move(kept));
}

Result<Nr> NewNr(const Charge& charge, int sequence) {
  if (charge.IsZero()) return Fail(refuse(kCodeChargeRequired));
  if (sequence < 1) {
    Error e(kCodeChargeSequenceInvalid);
    // Got carries the refused sequence. For 0 both counters stay 0, so Message prints the code
    // alone; for -4 it prints "expected 0, got -4".
    e.Got = sequence;
    return Fail(e);
  }
  // Two digits are a minimum width: 7 gives "-D07", 123 gives "-D123". From 100 on, text order no
  // longer follows the sequence, since "A-D100" sorts before "A-D99".
  std::string text = Sprintf("%s-D%02d", charge.String(), sequence);
  // Every number made here must read back through ParseNr.
  if (text.size() > kMaxNrBytes) return Fail(refuse(kCodeNumberInvalid));
  return Nr(std::move(text));
}

// Checks length and alphabet but not the "-D" shape, so 128 times "A" is accepted. The length is
// measured after trimming.
Result<Nr> ParseNr(std::string_view text) {
  const std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty() || trimmed.size() > kMaxNrBytes) return Fail(refuse(kCodeNumberInvalid));
  for (char c : trimmed) {
    if (!numberByte(c)) return Fail(refuse(kCodeNumberInvalid));
  }
  return Nr(std::string(trimmed));
}

namespace detail {

std::string DigitsOf(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

std::string FoldProductName(std::string_view text) {
  const std::string lower = text::ToLower(text);
  std::string out;
  // A separator is only remembered here and written when the next kept character arrives. Leading
  // and trailing separators therefore leave no blank: "Bedrocan  Flos (22%)" folds to "bedrocan
  // flos 22".
  bool gap = false;
  for (std::size_t pos = 0; pos < lower.size();) {
    const text::DecodedRune r = text::DecodeRune(lower, pos);
    // The loop's one step forward, in bytes, so a letter of several bytes is consumed whole.
    pos += static_cast<std::size_t>(r.size);
    if (text::IsLetter(r.rune) || text::IsDigit(r.rune)) {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      text::AppendRune(out, r.rune);
    } else {
      gap = true;
    }
  }
  return out;
}

}  // namespace detail

std::string Product::LimitKey() const {
  // The prefixes keep the two kinds of key apart: a product named "12345678" without a PZN must
  // not collide with the PZN 12345678.
  const std::string digits = detail::DigitsOf(PZN);
  if (!digits.empty()) return "pzn:" + digits;
  return "name:" + detail::FoldProductName(Name);
}

// The relation is not transitive, so it cannot be replaced by grouping on a key: a "Bedrocan"
// without digits matches two "Bedrocan" products with different PZNs, which do not match each
// other.
bool Product::SharesLimitWith(const Product& other) const {
  const std::string mine = detail::DigitsOf(PZN);
  const std::string theirs = detail::DigitsOf(other.PZN);
  if (!mine.empty() && !theirs.empty()) return mine == theirs;
  return detail::FoldProductName(Name) == detail::FoldProductName(other.Name);
}

namespace {

// Optional sign, digits with at most one point, optional exponent: the decimal form only, so that the
// hexadecimal, "inf" and "nan" spellings the number parser also reads are refused.
bool decimalNumber(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool digits = false;
  bool point = false;
  // Stops at the first byte that is neither a digit nor the first point; what stands there decides
  // the rest. "1.2.5" stops at its second point, which starts no exponent, and is refused.
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9') {
      digits = true;
    } else if (s[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Refuses a lone sign, a lone "." and an exponent without a mantissa such as "e5".
  if (!digits) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // An exponent marker needs digits after it: "1e" and "1e+" end here.
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

veltrano::Error CheckCorrectionFactor(std::string_view text) {
  std::string s(text::TrimSpace(text));
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  // An absent factor is acceptable, so this must precede the form check, which refuses empty text.
  if (s.empty()) return {};
  if (!decimalNumber(s)) return refuse(kCodeCorrectionFactorInvalid);
  auto v = strconv::ParseFloat(s);
  // Both ends of the range are accepted. The finite check also covers text of valid form but huge
  // exponent, should the parser return infinity for it.
  if (!v || !strconv::IsFinite(*v) || *v < 0.1 || *v > 10) return refuse(kCodeCorrectionFactorInvalid);
  return {};
}

namespace {

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

Result<time::Time> usableUntilOf(time::Time requested, time::Time produced, const BatchFacts& facts) {
  // Relies on NewBatch having refused a missing location first.
  const time::Zone& zone = *facts.Location;
  if (requested.IsZero()) {
    return facts.ShelfLife.OrDefault(shelflife::DefaultDefekturShelfLife).UsableUntil(produced, facts.Location);
  }
  // Only the calendar day of the request counts, read in the pharmacy's zone; the clock time comes
  // from production. Produced at 10:15:30.5, a request for 2026-03-11 23:59 becomes 2026-03-11
  // 10:15:30.5.
  const time::Civil day = time::InZone(requested, zone);
  const time::Civil clock = time::InZone(produced, zone);
  const time::Time until =
      time::FromCivil(zone, day.year, day.month, day.day, clock.hour, clock.minute, clock.second, clock.nanosecond);
  const auto [first, last] = shelflife::Bounds(produced, facts.Location);
  // Both bounds are themselves allowed; the error carries them so that the message can name the
  // permitted days.
  if (until < first || until > last) {
    auto e = std::make_shared<UsableUntilError>();
    e->First = first;
    e->Last = last;
    return Fail(veltrano::Error(std::move(e)));
  }
  return until;
}

}  // namespace

Result<Batch> NewBatch(const BatchSpec& spec, const BatchFacts& facts) {
  if (!facts.Location) {
    return Fail(errors::New(
        "defektur: NewBatch requires an explicit location; an implicit UTC fallback moves the § 1a Abs. 9 day "
        "boundary"));
  }
  if (facts.Now.IsZero()) return Fail(errors::New("defektur: NewBatch requires an injected clock reading"));
  const std::string name = trimmed(spec.Product.Name);
  if (name.empty()) return Fail(refuse(kCodeProductNameRequired));
  auto charge = ParseCharge(spec.Charge);
  if (!charge) return Fail(charge.error());
  if (spec.FillWeight < Milligrams(1)) return Fail(refuse(kCodeFillWeightRequired));
  if (auto err = CheckCorrectionFactor(spec.CorrectionFactor)) return Fail(err);
  // Judges the run on its own, with a day's count of 0, so that 101 packages are reported as too
  // large a run before the dates and the real count are looked at.
  if (auto err = production::CheckRun(0, spec.PackageCount)) return Fail(err);
  if (facts.RequireProductType && !spec.ProductTypeRef) return Fail(refuse(kCodeProductTypeMissing));

  const time::Time produced = facts.ProducedAt.IsZero() ? facts.Now : facts.ProducedAt;
  // Tolerates a production moment slightly ahead of the clock: exactly 2 s passes, 3 s is refused.
  if (produced.Sub(facts.Now) > std::chrono::seconds(2)) return Fail(refuse(kCodeProductionDateInvalid));
  auto until = usableUntilOf(spec.UsableUntil, produced, facts);
  if (!until) return Fail(until.error());
  // Now with the day's real count: 60 made and 41 more is refused, 40 more passes.
  if (auto err = production::CheckRun(facts.Already, spec.PackageCount)) return Fail(err);
  // Divides instead of multiplying, so the test itself cannot overflow. CheckRun has already
  // refused a count of 0, which would divide by zero here.
  if (spec.FillWeight.Count() > std::numeric_limits<std::int64_t>::max() / spec.PackageCount) {
    return Fail(refuse(kCodeTotalWeightOutOfRange));
  }
  auto nr = NewNr(*charge, facts.Sequence);
  if (!nr) return Fail(nr.error());

  Batch b;
  b.Nr = *nr;
  b.Charge = *charge;
  b.Day = production::DayOf(produced, facts.Location);
  b.Product = spec.Product;
  // Must follow the copy of the whole product, which brings the untrimmed name along.
  b.Product.Name = name;
  b.ApplicationRoute = spec.Product.Kind == Kind::kExtract ? spec.ApplicationRoute : Route::kNone;
  b.CorrectionFactor = trimmed(spec.CorrectionFactor);
  b.TargetContent = trimmed(spec.TargetContent);
  b.ProductTypeRef = spec.ProductTypeRef;
  b.FillWeight = spec.FillWeight;
  b.PackageCount = spec.PackageCount;
  b.TotalWeight = Milligrams(spec.FillWeight.Count() * spec.PackageCount);
  b.ProducedAt = produced;
  b.UsableUntil = *until;
  b.Operator = trimmed(spec.Operator);
  b.Inspection = trimmed(spec.Inspection);
  b.StorageLocation = trimmed(spec.StorageLocation);
  b.Notes = spec.Notes;
  b.Scale = trimmed(spec.Scale);
  b.Status = Status::kOpen;
  // The creation time is the clock reading, not the production moment, so a backdated batch still
  // shows when it was entered.
  b.CreatedAt = facts.Now;
  b.UpdatedAt = facts.Now;
  return b;
}

veltrano::Error Batch::RecordWeighing(const std::vector<Milligrams>& weights, time::Time now) {
  if (Status == Status::kReleased || Signature) return refuse(kCodeAlreadyReleased, Nr);
  // A negative count is read as 0, because converting it to size_t would wrap to a huge number.
  if (weights.size() != static_cast<std::size_t>(PackageCount < 0 ? 0 : PackageCount)) {
    Error e(kCodeWeightCountMismatch);
    e.Nr = Nr;
    e.Expected = PackageCount;
    e.Got = static_cast<int>(std::min<std::size_t>(weights.size(), std::numeric_limits<int>::max()));
    return e;
  }
  for (const Milligrams& w : weights) {
    if (w < Milligrams(1)) return refuse(kCodeWeightInvalid, Nr);
  }
  // Replaces the whole list, so a second weighing overwrites the first.
  ActualWeights = weights;
  UpdatedAt = now;
  return {};
}

veltrano::Error Batch::Sell(int quantity, time::Time now, const Integrity& integrity) {
  if (Status != Status::kReleased) return refuse(kCodeNotReleased, Nr);
  // Looked at before the quantity, so a sale of 0 from an unusable release reports the release.
  if (!integrity.AllowsUse()) return refuse(kCodeReleaseIntegrityInvalid, Nr);
  if (quantity == 0) return refuse(kCodeQuantityInvalid, Nr);
  if (quantity > 0 && Remaining() < quantity) {
    Error e(kCodeStockInsufficient);
    e.Nr = Nr;
    e.Remaining = Remaining();
    return e;
  }
  // Widened to 64 bits so that the sum cannot overflow: 3 sold and 5 taken back gives -2 and is
  // refused.
  if (quantity < 0 && std::int64_t{SoldCount} + quantity < 0) {
    Error e(kCodeSoldCountNegative);
    e.Nr = Nr;
    e.Got = SoldCount;
    return e;
  }
  // Cannot overflow after the two guards: a sale ends at PackageCount at most, a return at 0 at
  // least.
  SoldCount += quantity;
  UpdatedAt = now;
  return {};
}

veltrano::Error Batch::CheckRemovable() const {
  if (Status == Status::kReleased || Signature) return refuse(kCodeAlreadyReleased, Nr);
  return {};
}

int Batch::Remaining() const {
  const std::int64_t left = std::int64_t{PackageCount} - SoldCount;
  if (left < 0) return 0;
  // A negative SoldCount in a record could push the difference past int, hence the cap.
  return static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max()));
}

bool Batch::Expired(time::Time now) const { return !UsableUntil.IsZero() && !now.Before(UsableUntil); }

std::string Error::Message() const {
  const std::string prefix = Nr.IsZero() ? std::string("defektur") : "defektur " + Nr.String();
  // The first match wins: a cause hides the counts, and the counts hide the remaining stock.
  // Insufficient stock with 0 left prints just the code.
  if (Cause) return Sprintf("%s: %s: %v", prefix, Code, Cause);
  if (Expected != 0 || Got != 0) return Sprintf("%s: %s (expected %d, got %d)", prefix, Code, Expected, Got);
  if (Remaining == 0) return prefix + ": " + Code;
  return Sprintf("%s: %s (%d remaining)", prefix, Code, Remaining);
}

std::vector<veltrano::Error> Error::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

std::string UsableUntilError::Message() const {
  auto date = [](time::Time t) {
    const time::Civil c = time::Fields(t);
    return Sprintf("%04d-%02d-%02d", c.year, c.month, c.day);
  };
  return "defektur: use-by day outside " + date(First) + " \u2026 " + date(Last);
}

// Searches the chain, so a wrapped Error is still found. A UsableUntilError is another type and
// gives the empty string.
std::string CodeOf(const veltrano::Error& err) {
  const Error* e = errors::As<Error>(err);
  return e ? e->Code : std::string();
}

}  // namespace veltrano::batchproduction
