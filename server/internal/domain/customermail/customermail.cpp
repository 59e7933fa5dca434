/*
 * Maps mail templates and the letterhead to their JSON members, looks up order-mail templates by
 * ID and marks errors of writes that were stopped before sending.
 */
#include "server/internal/domain/customermail/customermail.h"

#include <algorithm>

namespace veltrano::customermail {

void Template::JsonFields(json::Fields<Template>& f) {
  f.Field("id", &Template::ID);
  f.Field("key", &Template::Key);
  f.Field("name", &Template::Name);
  f.Field("subject", &Template::Subject);
  f.Field("text", &Template::Text);
}

void Pharmacy::JsonFields(json::Fields<Pharmacy>& f) {
  f.Field("officialName", &Pharmacy::OfficialName);
  f.Field("street", &Pharmacy::Street);
  f.Field("streetAdd", &Pharmacy::StreetAdd);
  f.Field("plz", &Pharmacy::PLZ);
  f.Field("city", &Pharmacy::City);
  f.Field("bank", &Pharmacy::Bank);
  f.Field("bic", &Pharmacy::BIC);
  f.Field("iban", &Pharmacy::IBAN);
  f.Field("accountOwner", &Pharmacy::AccountOwner);
  f.Field("telefon", &Pharmacy::Telefon);
  f.Field("supportTime", &Pharmacy::SupportTime);
  f.Field("openingTime", &Pharmacy::OpeningTime);
  f.Field("email", &Pharmacy::Email);
  f.Field("googleReviewLink", &Pharmacy::GoogleReviewLink);
}

std::optional<Template> Catalogue::ReservationTemplate(std::string_view id) const {
  auto it = std::find_if(Reservation.begin(), Reservation.end(), [&](const Template& t) { return t.ID == id; });
  // Prescription templates are not searched, so an id found only there gives nothing. A hit is
  // returned as a copy.
  if (it == Reservation.end()) return std::nullopt;
  return *it;
}

Error Unsent(Error err) {
  // Without this, success would be wrapped too and become an error that IsUnsent reports.
  if (!err) return err;
  return MakeError<UnsentError>(std::move(err));
}

// Searches the chain, so the mark is still found after further wrapping.
bool IsUnsent(const Error& err) { return errors::As<UnsentError>(err) != nullptr; }

}  // namespace veltrano::customermail
