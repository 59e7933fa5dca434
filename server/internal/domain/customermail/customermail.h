// The catalogue of customer mail templates and the pharmacy's letterhead, as the partner's dashboard
// keeps them, and the error of a write whose customer mail could not be prepared.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"

namespace veltrano::customermail {

// One mail template; subject and text may hold placeholders.
struct Template {
  std::string ID;
  std::string Key;
  std::string Name;
  std::string Subject;
  std::string Text;

  friend bool operator==(const Template&, const Template&) = default;
  static void JsonFields(json::Fields<Template>& f);
};

// The letterhead of the pharmacy's mails.
struct Pharmacy {
  std::string OfficialName;
  std::string Street;
  std::string StreetAdd;  // address addition
  std::string PLZ;        // postal code
  std::string City;
  std::string Bank;
  std::string BIC;
  std::string IBAN;
  std::string AccountOwner;
  std::string Telefon;
  std::string SupportTime;
  std::string OpeningTime;
  std::string Email;
  std::string GoogleReviewLink;  // where customers leave a review

  friend bool operator==(const Pharmacy&, const Pharmacy&) = default;
  static void JsonFields(json::Fields<Pharmacy>& f);
};

struct Catalogue {
  std::vector<Template> Reservation;   // order mails
  std::vector<Template> Prescription;  // prescription mails
  customermail::Pharmacy Pharmacy;

  // The first order-mail template whose ID equals id byte for byte.
  std::optional<Template> ReservationTemplate(std::string_view id) const;

  friend bool operator==(const Catalogue&, const Catalogue&) = default;
};

// One mail with its template chosen and its subject and text settled.
struct Content {
  std::string Subject;
  std::string Text;

  friend bool operator==(const Content&, const Content&) = default;
};

// The customer mail of a write could not be prepared, so the write was not made: nothing reached the
// platform. Reads as the error it wraps, which matching finds through it.
class UnsentError final : public ErrorNode {
 public:
  explicit UnsentError(Error err) : Err(std::move(err)) {}

  Error Err;

  Error Unwrap() const { return Err; }
  std::string Message() const override { return Err.Text(); }
  std::string TypeName() const override { return "*customermail.UnsentError"; }
  std::vector<Error> Causes() const override { return {Err}; }
};

// err as an UnsentError; no error stays no error.
Error Unsent(Error err);
// Whether an UnsentError is anywhere in err's chain.
bool IsUnsent(const Error& err);

}  // namespace veltrano::customermail
