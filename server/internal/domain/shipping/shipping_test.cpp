/*
 * Checks the shipping rules that need no repository or carrier: text forms, clean-up of carrier
 * input, label states, address and request validation, reuse conflicts, and error text and
 * mapping. Most tests run a table of inputs with the wanted results, and the tests share no state.
 * ValidRequest supplies a passing request that single cases then damage. The checks under test
 * return an error value, so EXPECT_FALSE on such a call means that the input was accepted.
 */
#include "server/internal/domain/shipping/shipping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::shipping {
namespace {

// Null when the error holds no shipping Error, so the tests assert on the pointer before they read
// its fields.
const Error* ShippingError(const veltrano::Error& err) { return errors::As<Error>(err); }

// Dereferences the parse result unchecked, so it may only be given text that parses as an order
// number.
orders::OrderNumber Order(std::string_view text) { return *orders::ParseOrderNumber(text); }

// Numbers cast into an enum must still give a text: carrier 9 reads like kUnknown, level 3 like
// from_order and trigger 7 like none. kNone and kUnknown share "unbekannt", so that text cannot be
// turned back into one carrier.
TEST(Vocabulary, TextForms) {
  EXPECT_EQ(String(Carrier::kNone), "unbekannt");
  EXPECT_EQ(String(Carrier::kDHL), "dhl");
  EXPECT_EQ(String(Carrier::kDHLExpress), "dhl_express");
  EXPECT_EQ(String(Carrier::kOther), "sonstige");
  EXPECT_EQ(String(Carrier::kUnknown), "unbekannt");
  EXPECT_EQ(String(static_cast<Carrier>(9)), "unbekannt");
  EXPECT_EQ(String(ServiceLevel::kExpress), "express");
  EXPECT_EQ(String(static_cast<ServiceLevel>(3)), "from_order");
  EXPECT_EQ(String(Trigger::kBatchPrint), "batch_print");
  EXPECT_EQ(String(static_cast<Trigger>(7)), "none");
  EXPECT_TRUE(Purchasable(Carrier::kDHL));
  EXPECT_TRUE(Purchasable(Carrier::kDHLExpress));
  EXPECT_FALSE(Purchasable(Carrier::kOther));
  EXPECT_FALSE(Purchasable(Carrier::kUnknown));
}

// The whole name counts after trimming and ignoring case: " Standard " is DHL, but
// "Standardversand" only starts that way and falls to kOther. Blank text is kUnknown, not kOther,
// which keeps "nothing given" apart from "a carrier we do not buy from".
TEST(Vocabulary, CarrierOf) {
  const struct {
    std::string_view method;
    Carrier want;
  } cases[] = {
      {"", Carrier::kUnknown},
      {"   ", Carrier::kUnknown},
      {"DHL Paket", Carrier::kDHL},
      {"Express", Carrier::kDHLExpress},
      {"DHL Express", Carrier::kDHLExpress},
      {"GLS", Carrier::kOther},
      {"STANDARD", Carrier::kDHL},
      {" Standard ", Carrier::kDHL},
      {"Standardversand", Carrier::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(CarrierOf(c.method), c.want) << c.method;
}

// Control characters, invalid bytes and format characters turn into spaces, and the ends are
// trimmed. The limit counts bytes: 127 letters, a space and a C are 129 bytes, cut to 128 and
// trimmed to 127. The literal with \xff is split in two because 0 and 1 are hex digits and would
// otherwise become part of the escape.
TEST(Vocabulary, NormalizeTracking) {
  const std::string long_ascii(200, 'A');
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"JJD\t0001\u00a0", "JJD 0001"},
      {long_ascii, std::string(128, 'A')},
      {"JJD\xff"
       "01",
       "JJD 01"},
      {"A\uFFFDB", "A B"},
      {"A\nB\u200bC", "A B C"},  // line break and a format character
      {"Ü-1 ", "Ü-1"},
      // the cut at 128 bytes lands after a space, which the second trim removes
      {std::string(127, 'B') + " C", std::string(127, 'B')},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeTracking(c.in), c.want) << c.in;
}

// A character outside the allowed set becomes one underscore, counted by character and not by
// byte: in "12 345/ä" the slash and the two-byte ä give two underscores. An empty order falls back
// to "label". The cut to 128 applies before the suffix is added, so the suffix survives for long
// orders.
TEST(Vocabulary, LabelFilename) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"12 345/ä", "12_345__-dhl.pdf"},
      {"", "label-dhl.pdf"},
      {"A-1.b_2", "A-1.b_2-dhl.pdf"},
      {"x\xff", "x_-dhl.pdf"},
      {std::string(300, 'a'), std::string(128, 'a') + "-dhl.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelFilename(c.in), c.want) << c.in;
}

// The header must be complete including the dash, so "%PDF" alone is refused.
TEST(Vocabulary, ValidateLabelPDF) {
  EXPECT_FALSE(ValidateLabelPDF("%PDF-1.7"));
  EXPECT_TRUE(ValidateLabelPDF(""));
  EXPECT_TRUE(ValidateLabelPDF("%PDF"));
  EXPECT_TRUE(ValidateLabelPDF("<html>"));
  // The five header bytes plus the filler are exactly the maximum, which still passes; one more
  // byte is refused. The limit is therefore inclusive.
  std::string max = "%PDF-" + std::string(kMaxLabelPDFBytes - 5, 'x');
  EXPECT_FALSE(ValidateLabelPDF(max));
  max.push_back('x');
  EXPECT_TRUE(ValidateLabelPDF(max));
}

// Walks one label through its states by setting fields step by step, so the order of the
// assignments matters. With no field set it is a bare claim and unfinished; a tracking number
// finishes it, and Unconfirmed makes it unfinished again. A filename alone already counts as
// payload and ends the marker state, but does not yet make a label.
TEST(Vocabulary, LabelPredicatesAndMarker) {
  Label l;
  EXPECT_TRUE(l.Unfinished()) << "a claim";
  l.Tracking = "JJD1";
  EXPECT_FALSE(l.Unfinished()) << "a tracking number without document is finished";
  EXPECT_TRUE(l.IsMarker());
  EXPECT_FALSE(l.HasLabel());
  l.Unconfirmed = true;
  EXPECT_TRUE(l.Unfinished());
  l.Unconfirmed = false;
  l.Filename = "x.pdf";
  EXPECT_TRUE(l.HasPayload());
  EXPECT_FALSE(l.HasLabel());
  EXPECT_FALSE(l.IsMarker());
  l.URL = "https://carrier.example/l/1";
  l.PDF = "%PDF-";
  l.ContentType = "application/pdf";
  l.Revision = 7;
  l.Simulated = true;
  EXPECT_TRUE(l.HasLabel());

  // A marker drops the document fields and the revision but keeps the simulated flag. The given
  // time is used only while the label has no creation time of its own; once CreatedAt is 100, now
  // is ignored.
  const time::Time now = time::Time::FromUnix(1767323045);
  const Label m = l.Marker(now);
  EXPECT_EQ(m.CreatedAt, now);
  EXPECT_TRUE(m.IsMarker());
  EXPECT_TRUE(m.Simulated);
  EXPECT_TRUE(m.URL.empty() && m.PDF.empty() && m.Filename.empty() && m.ContentType.empty());
  EXPECT_EQ(m.Revision, 0);
  l.CreatedAt = time::Time::FromUnix(100);
  EXPECT_EQ(l.Marker(now).CreatedAt, l.CreatedAt);
}

// Fields are trimmed before use, and the address supplement is joined to the street with one
// space: " Hauptstr. 1 " and " Hinterhaus " give "Hauptstr. 1 Hinterhaus".
TEST(Vocabulary, AddressRecipients) {
  Address a{
      AddressSource::kDelivery, " Erika Muster ", " Hauptstr. 1 ", " Hinterhaus ", "10115", "Berlin", "DE", " 030 1 ",
      "e@example.org"};
  auto r = a.Recipient();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Present);
  EXPECT_EQ(r->Recipient,
            (Recipient{"Erika Muster", "Hauptstr. 1 Hinterhaus", "10115", "Berlin", "DE", "030 1", "e@example.org"}));

  // A street of blanks counts as missing just like an empty city. Both gaps are reported together,
  // in field order, and the error names no order because an address does not know one.
  a.Street = " ";
  a.City = "";
  r = a.Recipient();
  ASSERT_FALSE(r);
  const auto* e = ShippingError(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "shipping.recipient_incomplete");
  EXPECT_EQ(e->Missing, (std::vector<std::string>{"street", "city"}));
  EXPECT_TRUE(e->Order.empty());
  EXPECT_FALSE(a.ShipTo().Present);

  // With the same gaps, a billing address is no error but yields no recipient either. Callers must
  // therefore look at Present and not only at success.
  a.Source = AddressSource::kBilling;
  r = a.Recipient();
  ASSERT_TRUE(r) << "a billing address passes";
  EXPECT_FALSE(r->Present);
  a.Street = "Weg 2";
  a.City = "Köln";
  EXPECT_TRUE(a.ShipTo().Present) << "the ship-to address ignores the source";
  EXPECT_EQ(a.ShipTo().Recipient.Street, "Weg 2 Hinterhaus");
}

// Leaves the level and the phone unset on purpose: the level is then derived from the carrier, and
// a case that switches to express fails on the phone unless it sets one.
Request ValidRequest() {
  Request r;
  r.Order = Order("1001");
  r.Trigger = Trigger::kOperator;
  r.Carrier = Carrier::kDHL;
  r.Address = Address{AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", "", ""};
  r.WeightGrams = 250;
  r.AddressAuthoritative = true;
  return r;
}

// Several cases break a later rule as well, so the reported code also proves the order of the
// checks. Trigger and address authority come before weight, weight before carrier, and carrier
// before the recipient. A change that reorders the checks fails here even if each single rule
// still works.
TEST(Vocabulary, RequestValidationStopsAtTheFirstFailure) {
  const struct {
    const char* name;
    void (*change)(Request&);
    std::string code;  // empty: passes
    std::string order;
    std::vector<std::string> missing;
    // When set, only ValidateCreation may report the code, while Validate must accept the same
    // request.
    bool creation_only = false;
  } cases[] = {
      {"valid", [](Request&) {}, "", "", {}},
      {"no order, and everything else wrong too", [](Request& r) { r = Request{}; }, "validation.malformed", "", {}},
      {"no trigger",
       [](Request& r) {
         r.Trigger = Trigger::kNone;
         r.WeightGrams = 0;
       },
       "validation.required",
       "1001",
       {}},
      {"address not authoritative",
       [](Request& r) {
         r.AddressAuthoritative = false;
         r.WeightGrams = 0;
       },
       "resource.precondition_failed",
       "1001",
       {}},
      {"weight 0",
       [](Request& r) {
         // The carrier is unusable too, yet the weight has to be reported. Together with the next
         // cases this fixes the range at 1 to 70000 grams, both ends included.
         r.WeightGrams = 0;
         r.Carrier = Carrier::kOther;
       },
       "validation.out_of_range",
       "1001",
       {}},
      {"weight 70001", [](Request& r) { r.WeightGrams = 70001; }, "validation.out_of_range", "1001", {}},
      {"weight 1", [](Request& r) { r.WeightGrams = 1; }, "", "", {}},
      {"weight 70000", [](Request& r) { r.WeightGrams = 70000; }, "", "", {}},
      {"level from another carrier",
       [](Request& r) {
         // No level can be derived from kOther. The empty city would fail as well, but must not be
         // reached.
         r.Carrier = Carrier::kOther;
         r.Address.City = "";
       },
       "shipping.carrier_unknown",
       "1001",
       {}},
      {"explicit level for another carrier",
       [](Request& r) {
         // An explicit level needs no derivation, so the same carrier passes here.
         r.Carrier = Carrier::kOther;
         r.Level = ServiceLevel::kStandard;
       },
       "",
       "",
       {}},
      {"delivery address incomplete",
       [](Request& r) {
         r.Address.Street = " ";
         r.Address.City = "";
       },
       "shipping.recipient_incomplete",
       "1001",
       {"street", "city"}},
      {"billing address incomplete",
       [](Request& r) {
         // Passes because only a delivery address must be complete; an incomplete billing address
         // simply gives no recipient.
         r.Address.Source = AddressSource::kBilling;
         r.Address.Street = "";
       },
       "",
       "",
       {}},
      {"express without phone",
       [](Request& r) { r.Level = ServiceLevel::kExpress; },
       "shipping.recipient_incomplete",
       "",
       {"phone"},
       true},
      {"express carrier without phone",
       [](Request& r) {
         // No level is set, but this carrier resolves to express, so the phone is required. A
         // phone of blanks counts as missing.
         r.Carrier = Carrier::kDHLExpress;
         r.Address.Phone = " ";
       },
       "shipping.recipient_incomplete",
       "",
       {"phone"},
       true},
      {"express with phone",
       [](Request& r) {
         r.Level = ServiceLevel::kExpress;
         r.Address.Phone = "030 1";
       },
       "",
       "",
       {}},
  };
  for (const auto& c : cases) {
    Request r = ValidRequest();
    c.change(r);
    // Both entry points see the same request, which shows that creation keeps the rules of
    // Validate and adds the phone rule on top.
    for (bool creation : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (creation ? " (creation)" : ""));
      const veltrano::Error err = creation ? r.ValidateCreation() : r.Validate();
      if (c.code.empty() || (c.creation_only && !creation)) {
        EXPECT_FALSE(err) << err.Text();
        continue;
      }
      const auto* e = ShippingError(err);
      ASSERT_NE(e, nullptr) << err.Text();
      EXPECT_EQ(e->Code, c.code);
      EXPECT_EQ(e->Order, c.order);
      EXPECT_EQ(e->Missing, c.missing);
      // The rejected carrier must travel with the error, since the message prints it.
      if (c.code == "shipping.carrier_unknown") {
        EXPECT_EQ(e->Carrier, Carrier::kOther);
      }
    }
  }
}

// Covers the checks called on their own. They are not given an order, so their errors leave it
// empty.
TEST(Vocabulary, TriggerAndPhoneChecks) {
  EXPECT_FALSE(Validate(Trigger::kOperator));
  const veltrano::Error trigger = Validate(static_cast<Trigger>(3));
  const auto* e = ShippingError(trigger);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "validation.required");
  EXPECT_TRUE(e->Order.empty());
  // The phone matters for express only, and any text that is not blank is enough: "1" passes, a
  // space with a tab does not.
  EXPECT_FALSE(CheckReceiverPhone(ServiceLevel::kStandard, ""));
  EXPECT_FALSE(CheckReceiverPhone(ServiceLevel::kExpress, "1"));
  EXPECT_TRUE(CheckReceiverPhone(ServiceLevel::kExpress, " \t"));

  // A level left to the order needs a known carrier. An explicit level wins over the carrier:
  // express stays express with plain DHL.
  auto level = ResolveServiceLevel(ServiceLevel::kFromOrder, Carrier::kUnknown);
  ASSERT_FALSE(level);
  e = ShippingError(level.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Carrier, Carrier::kUnknown);
  EXPECT_TRUE(e->Order.empty());
  EXPECT_EQ(*ResolveServiceLevel(ServiceLevel::kExpress, Carrier::kDHL), ServiceLevel::kExpress);
  EXPECT_EQ(*ResolveServiceLevel(ServiceLevel::kFromOrder, Carrier::kDHLExpress), ServiceLevel::kExpress);
}

// Compares a booked label with a new request for the same order. BookedServiceConflict looks at
// the level, while ReuseConflict also compares carriers, so the two must differ in the carrier
// case below.
TEST(Vocabulary, ConflictRules) {
  Label booked;
  booked.Order = "1001";
  Request express = ValidRequest();
  express.Level = ServiceLevel::kExpress;
  // Folds an error into "code@order", with empty text for no conflict, so one comparison checks
  // both parts.
  const auto code = [](const veltrano::Error& err) {
    const auto* e = errors::As<Error>(err);
    return e == nullptr ? std::string() : e->Code + "@" + e->Order;
  };

  EXPECT_EQ(code(BookedServiceConflict(booked, express)), "") << "a label without level never conflicts on level";
  booked.Level = ServiceLevel::kStandard;
  EXPECT_EQ(code(BookedServiceConflict(booked, express)), "shipping.shipment_conflict@1001");
  EXPECT_EQ(code(detail::ReuseConflict(booked, express)), "shipping.shipment_conflict@1001");

  // With the booked level unset again, only the carriers differ, and only ReuseConflict may
  // object.
  booked.Level = ServiceLevel::kFromOrder;
  booked.Carrier = Carrier::kDHL;
  Request dhl_express = ValidRequest();
  dhl_express.Carrier = Carrier::kDHLExpress;
  EXPECT_EQ(code(detail::ReuseConflict(booked, dhl_express)), "shipping.shipment_conflict@1001");
  EXPECT_EQ(code(BookedServiceConflict(booked, dhl_express)), "");

  Request no_carrier = ValidRequest();
  no_carrier.Carrier = Carrier::kNone;
  EXPECT_EQ(code(detail::ReuseConflict(booked, no_carrier)), "shipping.carrier_unknown@1001")
      << "an unset carrier passes the carrier rule and reaches the level rule";
  // An explicit level removes the need to derive one from the carrier, so the same request now
  // passes.
  no_carrier.Level = ServiceLevel::kStandard;
  EXPECT_EQ(code(detail::ReuseConflict(booked, no_carrier)), "");
}

TEST(Vocabulary, ErrorMessages) {
  const veltrano::Error cause = errors::New("disk full");
  Error tracked("shipping.label_unpersisted", "1001", cause);
  tracked.Tracking = "JJD1";
  // Tracking and missing fields are both set, but only the tracking number may appear in the text.
  tracked.Missing = {"street"};
  Error tracked_alone("shipping.label_recovery_pending", "1001");
  tracked_alone.Tracking = "JJD1";
  Error missing("shipping.recipient_incomplete");
  missing.Missing = {"street", "city"};
  missing.Cause = cause;
  Error carrier("shipping.carrier_unknown", "1001");
  carrier.Carrier = Carrier::kOther;
  const struct {
    Error e;
    std::string want;
  } cases[] = {
      {tracked, "shipping 1001: shipping.label_unpersisted (tracking JJD1): disk full"},
      {tracked_alone, "shipping 1001: shipping.label_recovery_pending (tracking JJD1)"},
      {missing, "shipping: shipping.recipient_incomplete (missing [street city])"},
      {carrier, "shipping 1001: shipping.carrier_unknown (sonstige)"},
      {Error("shipping.claim_unresolved", "1001"), "shipping 1001: shipping.claim_unresolved"},
      {Error("internal.error", "", cause), "shipping: internal.error: disk full"},
  };
  // The text is built from the order if there is one, the code, at most one detail in brackets and
  // the cause.
  for (const auto& c : cases) EXPECT_EQ(c.e.ToError().Text(), c.want);
  // The conversion must keep the cause in the chain, not just copy its text.
  EXPECT_TRUE(errors::Is(tracked.ToError(), cause));
}

// The second list is as important as the first: label_not_acquired and claim_not_released look
// similar to paid codes but must not count as paid.
TEST(Vocabulary, PaidCodes) {
  for (const char* code :
       {"shipping.label_unpersisted", "shipping.label_recovery_failed", "shipping.label_recovery_pending",
        "shipping.claim_unresolved", "shipping.shipment_unconfirmed"}) {
    EXPECT_TRUE(Error(code).Paid()) << code;
  }
  for (const char* code :
       {"shipping.label_not_acquired", "shipping.claim_not_released", "internal.error", "shipping.carrier_refused"}) {
    EXPECT_FALSE(Error(code).Paid()) << code;
  }
}

TEST(Vocabulary, CarrierFault) {
  const veltrano::Error network = errors::New("dial tcp: connection refused");
  // Builds a shipping error with a foreign order and all details filled, then wraps it once more,
  // so the fault has to be found below the outer error.
  const auto passed = [&](std::string code) {
    Error e(std::move(code), "other", network);
    e.Tracking = "T1";
    e.Missing = {"phone"};
    e.Carrier = Carrier::kDHL;
    return errors::Errorf("dhl client: %w", e.ToError());
  };
  for (const char* code : {"shipping.shipment_conflict", "shipping.carrier_refused", "shipping.carrier_unknown",
                           "shipping.recipient_incomplete", "validation.out_of_range"}) {
    // The code and the details pass through, but the foreign order is replaced by the one the
    // caller asked for.
    const Error f = detail::CarrierFault("1001", passed(code));
    EXPECT_EQ(f.Code, code);
    EXPECT_EQ(f.Order, "1001");
    EXPECT_EQ(f.Tracking, "T1");
    EXPECT_EQ(f.Missing, std::vector<std::string>{"phone"});
    EXPECT_EQ(f.Carrier, Carrier::kDHL);
    EXPECT_EQ(f.Cause, network);
  }
  // Found below an error that is no pass-through code.
  const veltrano::Error nested =
      Error("shipping.label_not_acquired", "", Error("shipping.carrier_refused").ToError()).ToError();
  // The outer shipping error does not end the search; the refusal below it decides the code.
  EXPECT_EQ(detail::CarrierFault("1001", nested).Code, "shipping.carrier_refused");

  // A plain network error and a shipping error with another code are treated alike: both become
  // label_not_acquired, with the complete error kept as the cause.
  for (const veltrano::Error& err : {network, Error("shipping.claim_unresolved").ToError()}) {
    const Error f = detail::CarrierFault("1001", err);
    EXPECT_EQ(f.Code, "shipping.label_not_acquired");
    EXPECT_EQ(f.Order, "1001");
    EXPECT_EQ(f.Cause, err);
  }
}

TEST(Vocabulary, NeedsAttention) {
  Outcome o;
  EXPECT_FALSE(o.NeedsAttention());
  o.Recoverable = true;
  EXPECT_TRUE(o.NeedsAttention());
  // Resets the outcome so that Unconfirmed is shown to be enough without Recoverable.
  o = Outcome{};
  o.Unconfirmed = true;
  EXPECT_TRUE(o.NeedsAttention());
}

}  // namespace
}  // namespace veltrano::shipping
