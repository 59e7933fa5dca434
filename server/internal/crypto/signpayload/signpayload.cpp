/*
 * Turns the facts of a release into one canonical JSON string, or gives an error and no bytes.
 * Both Bytes methods check their own fields first and then write the members through ObjectWriter
 * in a fixed order, so reordering those calls changes the signed bytes. A drawn protocol asks its
 * inner protocol for its bytes and embeds them unchanged; the inner checks run there and their
 * errors are passed on.
 */
#include "server/internal/crypto/signpayload/signpayload.h"

#include <functional>
#include <string_view>

#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::crypto::signpayload {
namespace {

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// The gram number of a mass in milligrams: no point for whole grams, else up to three decimals without
// trailing zeros (1050 mg is 1.05).
std::string Grams(std::int64_t mg) {
  // Expects mg of zero or more, which Protocol::Bytes checks before it calls. Integer arithmetic
  // keeps floating-point rounding out of the signed text.
  std::string out = std::to_string(mg / 1000);
  std::int64_t frac = mg % 1000;
  if (frac == 0) return out;
  // Adding 1000 keeps the leading zeros of the fraction: 50 gives "1050", then "050", and without
  // the trailing zero "05". The loop ends because frac is not zero here.
  std::string digits = std::to_string(frac + 1000).substr(1);
  while (digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

// "2025-03-07T09:05:03.120Z": UTC, milliseconds truncated.
std::string Timestamp(const time::Time& t) { return json::Quoted(t.UTC().FormatRFC3339Milli()); }

// Writes one object member by member. A value that cannot be encoded is remembered (a later failure
// replaces an earlier one) and no bytes are given then.
class ObjectWriter {
 public:
  ObjectWriter() { out_.push_back('{'); }

  // The literal goes in unescaped, so it must already be valid JSON: a number, null, a quoted
  // string or a finished object.
  void Literal(std::string_view key, std::string_view literal) {
    Key(key);
    out_.append(literal);
  }

  void String(std::string_view key, std::string_view value) {
    Encoded(key, [value](json::Writer& w) { w.String(value); });
  }

  // The value is built in a writer of its own, so a failed one adds nothing after its key. The
  // text is incomplete then, but Close gives the error in its place.
  void Encoded(std::string_view key, const std::function<void(json::Writer&)>& encode) {
    json::Writer w;
    encode(w);
    Key(key);
    if (w.Failed()) {
      err_ = errors::Join({kErrValueNotEncoded, w.Err()});
      return;
    }
    out_.append(w.Text());
  }

  Result<std::string> Close() {
    if (err_) return Fail(err_);
    out_.push_back('}');
    return std::move(out_);
  }

 private:
  void Key(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    json::AppendQuoted(out_, key);
    out_.push_back(':');
  }

  std::string out_;
  bool first_ = true;
  Error err_;
};

bool InRange(std::int64_t mg) { return mg >= 0 && mg <= kMaxMilligrams; }

}  // namespace

Result<std::string> Protocol::Bytes() const {
  if (Blank(OrderNumber) || Blank(SignedBy) || RecordedAt.IsZero() || SignedAt.IsZero()) {
    return Fail(kErrIncompletePayload);
  }
  if (!InRange(MeasuredMilligrams) || !InRange(ExpectedMilligrams) || (Unweighed && MeasuredMilligrams != 0)) {
    return Fail(kErrWeightOutOfRange);
  }
  ObjectWriter w;
  w.String("orderNumber", OrderNumber);
  w.Literal("measuredGrams", Unweighed ? "null" : Grams(MeasuredMilligrams));
  w.Literal("expectedGrams", Grams(ExpectedMilligrams));
  // Only an empty number becomes null; one made of blanks stays a string.
  if (ChargeNumber.empty()) {
    w.Literal("chargeNumber", "null");
  } else {
    w.String("chargeNumber", ChargeNumber);
  }
  w.Literal("recordedAt", Timestamp(RecordedAt));
  w.String("signedBy", SignedBy);
  w.Literal("signedAt", Timestamp(SignedAt));
  return w.Close();
}

Result<std::string> DrawnProtocol::Bytes() const {
  if (Blank(Image) || Blank(Account.ID)) return Fail(kErrIncompletePayload);
  if (Blank(Account.Username) || Blank(Account.Tenant)) return Fail(kErrIncompletePayload);
  if (Account.Role != "admin" && Account.Role != "pharmacist" && Account.Role != "assistant") {
    return Fail(kErrIncompletePayload);
  }
  if (Account.Source != "platform" && Account.Source != "settings") return Fail(kErrIncompletePayload);
  auto protocol = Protocol.Bytes();
  if (!protocol) return Fail(protocol.error());

  ObjectWriter w;
  w.String("schema", "veltrano.protocol.drawn");
  w.Literal("payloadVersion", "2");
  w.String("method", "drawn");
  // Embedded as an object, not as a quoted string, so the record holds the protocol's bytes
  // exactly as Protocol::Bytes gives them.
  w.Literal("protocol", *protocol);
  w.Encoded("account", [this](json::Writer& a) {
    a.BeginObject();
    a.Key("id");
    a.String(Account.ID);
    a.Key("username");
    a.String(Account.Username);
    a.Key("role");
    a.String(Account.Role);
    a.Key("source");
    a.String(Account.Source);
    a.Key("tenant");
    a.String(Account.Tenant);
    a.EndObject();
  });
  w.String("image", Image);
  return w.Close();
}

}  // namespace veltrano::crypto::signpayload
