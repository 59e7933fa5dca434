// Order documents, external labels and stock lots through the dashboard.
#include <charconv>
#include <unordered_set>

#include "base/net/ip.h"
#include "base/net/url.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/wire.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"
#include "server/internal/platform/netaddr/netaddr.h"

namespace veltrano::interim {
namespace {

Error unexpected() { return apperr::New("partner.unexpected_response").Wrap(shop::kErrShopRefused); }

// The tracking number is optional; here only the failed label recoveries pass one, so that the
// shipment can still be found from the error.
Error shippingError(std::string code, const std::string& order, const std::string& tracking = "") {
  shipping::Error e(std::move(code), order);
  e.Tracking = tracking;
  return e.ToError();
}

// Falls back to the order's own ID. If both are empty the result is empty, which ofOrder reports
// as a missing document.
std::string docIDOf(const shop::Order& o) { return o.DocID.empty() ? o.ID : o.DocID; }

// A host the server must not be sent to: a loopback name or an address that is not public. Names are
// checked again at every dial by the guarded transport that fetches the link.
bool internalHost(std::string host) {
  host = text::ToLower(host);
  // A trailing dot marks a fully qualified name, so "localhost." means the same host and must not
  // slip past the comparison.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto addr = net::ParseAddr(host);
  // A host that does not parse as an address counts as not internal here; no name is resolved at
  // this point.
  return addr && !netaddr::IsPublic(*addr);
}

// The https link of a standard label: a host, no user information, no internal host.
bool usableLabelURL(const std::string& raw) {
  auto u = net::ParseURL(raw);
  // Any user part is refused, even an empty one, because only its presence is tested.
  if (!u || u->Scheme != "https" || u->User.has_value()) return false;
  const std::string host = u->Hostname();
  return !host.empty() && !internalHost(host);
}

// Accepts null and returns null for a missing step, so lookups can be nested without a check at
// each level. The result points into the value it was given and lives no longer than that.
const json::Value* member(const json::Value* v, std::string_view name) {
  return v != nullptr && v->IsObject() ? v->Find(name) : nullptr;
}

// Amounts stay in their wire form here; lots interprets them and refuses the answer if a weight
// cannot be read.
struct stockRow {
  shop::text charge;
  shop::text expiry_date;
  shop::number stock;
  shop::number eek;
  static void JsonFields(json::Fields<stockRow>& f) {
    f.Field("charge", &stockRow::charge);
    f.Field("expiry_date", &stockRow::expiry_date);
    f.Field("stock", &stockRow::stock);
    f.Field("eek", &stockRow::eek);
  }
};
struct stockPagination {
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  static void JsonFields(json::Fields<stockPagination>& f) {
    f.Field("page", &stockPagination::page);
    f.Field("pageSize", &stockPagination::pageSize);
  }
};
// A variant_id of 0 is left out of the request, which is how Lots asks for a product without
// naming a variant.
struct interimStockRequest {
  std::string product_id;
  std::string category;
  std::int64_t variant_id = 0;
  stockPagination pagination;
  static void JsonFields(json::Fields<interimStockRequest>& f) {
    f.Field("product_id", &interimStockRequest::product_id);
    f.Field("category", &interimStockRequest::category);
    f.Field("variant_id", &interimStockRequest::variant_id, json::kOmitEmpty);
    f.Field("pagination", &interimStockRequest::pagination);
  }
};
// The optional list keeps a missing list apart from an empty one: the first is refused, the second
// is a valid answer with no lots.
struct stockPage {
  std::optional<std::vector<stockRow>> data;
  zeredivaview::EnvelopeMeta meta;
  static void JsonFields(json::Fields<stockPage>& f) {
    f.Field("data", &stockPage::data);
    f.Field("meta", &stockPage::meta);
  }
};
struct interimStockAnswer {
  std::optional<stockPage> data;
  static void JsonFields(json::Fields<interimStockAnswer>& f) { f.Field("data", &interimStockAnswer::data); }
};

constexpr std::int64_t kStockPageSize = 15;
// With 15 rows to a page, one query covers at most 600 rows; a higher page count is refused, not
// cut short.
constexpr std::int64_t kMaxStockPages = 40;

}  // namespace

// Carries both the public code and kErrNoSuchDocument, so callers can test for either.
Error documentNotFound(std::string_view detail) {
  return apperr::NotFound("document.not_found").Wrap(errors::Errorf("%w: %s", kErrNoSuchDocument, detail));
}

// An explicit invoice ID always wins. With only an invoice number, the order's document counts as
// the invoice if the cancellation ID and number are both set or both empty. With just one of them
// set, it is unclear here which document the ID names, and the result is empty.
std::string invoiceDocumentIDOf(const shop::Order& o) {
  const auto& b = o.Billing;
  if (!b.InvoiceID.empty()) return b.InvoiceID;
  if (!b.InvoiceNumber.empty() && b.CancellationID.empty() == b.CancellationNumber.empty()) return docIDOf(o);
  return "";
}

// Counterpart of invoiceDocumentIDOf: the order's document is never given out as both invoice and
// confirmation. Take an order with an invoice number but no invoice ID. Without any cancellation
// its document is the invoice, so there is no confirmation. With only a cancellation ID it is the
// confirmation. With only a cancellation number it is neither. Change the two rules together.
std::string confirmationDocumentIDOf(const shop::Order& o) {
  const auto& b = o.Billing;
  if (b.InvoiceID.empty() && !b.InvoiceNumber.empty() && (b.CancellationID.empty() || !b.CancellationNumber.empty())) {
    return "";
  }
  return docIDOf(o);
}

// Both fetches are handed over as functions, so neither request is sent by building the call.
// routes.call gets documentRouteMissing along with them to tell a missing route from other
// failures.
Result<std::string> Interim::document(const Context& ctx, const std::string& accountPath,
                                      const std::string& viewPath) const {
  return routes.call<std::string>(
      documentRouteMissing, [&] { return session->Document(ctx, accountPath); },
      [&] { return session->Document(ctx, viewPath); });
}

namespace {

// Shared path of invoice and confirmation: check the tenant, load the order, let the rule choose
// the document ID, then build both addresses. Only the rule and the word for the error differ
// between the two.
Result<std::string> ofOrder(const Context& ctx, const Interim& t, const tenant::ID& pharmacy,
                            const orders::OrderNumber& number, std::string_view kind,
                            std::string (*rule)(const shop::Order&)) {
  if (Error err = shop::RequireTenant(t.owner, pharmacy)) return Fail(err);
  auto order = t.Order(ctx, pharmacy, number.String());
  if (!order) return Fail(order.error());
  const std::string id = rule(*order);
  // An empty ID ends here, before any document is requested.
  if (id.empty()) return Fail(documentNotFound(number.String() + " carries no " + std::string(kind)));
  net::Values account;
  account.Set("docId", id);
  account.Set("orderNr", number.String());
  net::Values view;
  view.Set("docId", id);
  // The view address keeps {pharmacyId} as literal text; nothing in this function fills it in.
  // Only the account address also carries the order number.
  return t.document(ctx, "/api/account/dashboard/orderdoc?" + account.Encode(),
                    "/api/v1/views/orders/doc/{pharmacyId}?" + view.Encode());
}

}  // namespace

Result<std::string> interimDocuments::Invoice(const Context& ctx, const tenant::ID& pharmacy,
                                              const orders::OrderNumber& number) {
  return ofOrder(ctx, *transport_, pharmacy, number, "invoice", invoiceDocumentIDOf);
}

Result<std::string> interimDocuments::OrderConfirmation(const Context& ctx, const tenant::ID& pharmacy,
                                                        const orders::OrderNumber& number) {
  return ofOrder(ctx, *transport_, pharmacy, number, "order confirmation", confirmationDocumentIDOf);
}

Result<std::string> interimDocuments::Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                                   const orders::OrderNumber& number) {
  auto order = transport_->Order(ctx, pharmacy, number.String());
  if (!order) return Fail(order.error());
  // An order without a prescription passes an empty key on, and PrescriptionDocument turns that
  // into the not-found error.
  return PrescriptionDocument(ctx, pharmacy, order->PrescriptionDocID);
}

Result<std::string> interimDocuments::PrescriptionDocument(const Context& ctx, const tenant::ID& pharmacy,
                                                           std::string_view key) {
  if (Error err = shop::RequireTenant(transport_->owner, pharmacy)) return Fail(err);
  // Trimmed before the test, so a key of blanks counts as missing.
  const std::string id(text::TrimSpace(key));
  if (id.empty()) return Fail(documentNotFound("no document id"));
  net::Values account;
  account.Set("docId", id);
  account.Set("filename", "rezept");
  net::Values view;
  view.Set("docId", id);
  return transport_->document(ctx, "/api/account/dashboard/prescriptiondoc?" + account.Encode(),
                              "/api/v1/views/prescriptions/doc/{pharmacyId}?" + view.Encode());
}

// Turns one looked-up order into its label. An empty Label without an error means that there is no
// shipment; callers recognise it by the empty Order.
Result<shipping::Label> dashboardLabel(const targetedOrder& found) {
  const shop::Order& o = found.order;
  // Without the raw row or readable shipments, "no label" could not be told from an answer that
  // was not understood, so it is refused.
  if (!found.row || !o.ShipmentsKnown) return Fail(unexpected());
  const json::Value* shipment = nullptr;
  if (auto it = found.row->find("shipment"); it != found.row->end() && it->second.IsObject()) {
    shipment = &it->second;
  }
  if (shipment != nullptr) {
    // One row must always get one answer: a conflict outweighs an unconfirmed creation.
    bool conflict = false, unconfirmed = false;
    // DHL and DHL_EXPRESS are the carriers handled below, and null members count as absent. The
    // loop runs to its end instead of returning at the first find, so the order of the members
    // cannot change the answer.
    for (const auto& [name, value] : shipment->Members()) {
      if (value.IsNull() || name == "DHL" || name == "DHL_EXPRESS") continue;
      (name == "_partnerApiCreation" ? unconfirmed : conflict) = true;
    }
    if (conflict) return Fail(shippingError("shipping.shipment_conflict", o.Number));
    if (unconfirmed) return Fail(shippingError("shipping.shipment_unconfirmed", o.Number));
  }
  // Comes after the member check, so a creation that is still unconfirmed is reported as such and
  // not as a missing shipment.
  if (o.Shipments.empty()) return shipping::Label{};
  if (o.Shipments.size() > 1) return Fail(shippingError("shipping.shipment_conflict", o.Number));

  shipping::Label label;
  label.Order = o.Number;
  label.Tracking = shipping::NormalizeTracking(o.Shipments.front().Tracking);
  label.Carrier = shipping::CarrierOf(o.Shipments.front().Carrier);
  if (label.Tracking.empty()) return Fail(unexpected());
  // An express label returns without a link; its PDF is fetched separately by ExternalLabel.
  if (label.Carrier == shipping::Carrier::kDHLExpress) {
    label.Level = shipping::ServiceLevel::kExpress;
    return label;
  }
  label.Level = shipping::ServiceLevel::kStandard;
  // Any missing step, or a value that is not a string, leaves the link empty, and the check below
  // then fails the recovery.
  const json::Value* url = member(member(member(shipment, "DHL"), "label"), "url");
  label.URL = url != nullptr && url->IsString() ? url->Text() : "";
  if (!usableLabelURL(label.URL)) {
    return Fail(shippingError("shipping.label_recovery_failed", o.Number, label.Tracking));
  }
  return label;
}

// Only an unknown order is translated, into order.not_found with the original error wrapped; other
// errors pass unchanged.
Result<shipping::Label> Interim::lookupLabel(const Context& ctx, const tenant::ID& pharmacy,
                                             const orders::OrderNumber& number) const {
  auto found = lookupTargeted(ctx, pharmacy, number);
  if (!found) {
    if (errors::Is(found.error(), shop::kErrOrderNotKnown)) {
      return Fail(apperr::New("order.not_found").Wrap(found.error()));
    }
    return Fail(found.error());
  }
  return dashboardLabel(*found);
}

// The flag in the result says whether a shipment exists. For an express label with PDF the order
// is looked up, the PDF fetched and the order looked up again.
Result<std::pair<shipping::Label, bool>> Interim::ExternalLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                                const orders::OrderNumber& number, bool withPDF) const {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  auto label = lookupLabel(ctx, pharmacy, number);
  if (!label) return Fail(label.error());
  if (label->Level != shipping::ServiceLevel::kExpress || !withPDF) {
    // Read before the label is moved into the pair, because the move may empty Order.
    const bool found = !label->Order.empty();
    return std::pair{std::move(*label), found};
  }
  // Not every session can fetch express labels; one without that ability gives an unavailable
  // error.
  auto* express = dynamic_cast<expressLabeler*>(session.get());
  if (express == nullptr) return Fail(apperr::New("internal.unavailable"));
  auto pdf = express->ExpressLabel(ctx, number.String());
  if (!pdf) return Fail(pdf.error());
  // A PDF starts with "%PDF-", so an error page sent in its place is refused, as is an oversized
  // file.
  if (pdf->size() > kMaxExpressPDF || !pdf->starts_with("%PDF-")) {
    return Fail(shippingError("shipping.label_recovery_failed", label->Order, label->Tracking));
  }
  // The label must not have changed while its PDF was fetched.
  auto again = lookupLabel(ctx, pharmacy, number);
  if (!again) return Fail(again.error());
  // Without this comparison the result could pair the old tracking number with the PDF of a newer
  // shipment.
  if (again->Tracking != label->Tracking || again->Level != label->Level) {
    return Fail(shippingError("shipping.shipment_conflict", label->Order));
  }
  label->PDF = std::move(*pdf);
  const bool found = !label->Order.empty();
  return std::pair{std::move(*label), found};
}

// Reads all stock pages of a product or variant and gives either the complete list or an error,
// never a part.
Result<std::vector<shop::Lot>> Interim::lots(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::string& productID, inventory::Kind kind,
                                             std::int64_t variant) const {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  if (text::TrimSpace(productID).empty()) return Fail(apperr::InvalidParameter("product_id"));
  if (kind != inventory::Kind::kFlower && kind != inventory::Kind::kExtract) {
    return Fail(apperr::InvalidParameter("kind"));
  }
  std::vector<shop::Lot> out;
  std::unordered_set<std::string> charges;
  // Starts at 1 so that the first page is always asked for; its answer then sets the real number.
  std::int64_t total = 1;
  for (std::int64_t page = 1; page <= total; ++page) {
    interimStockRequest req{productID, inventory::ToString(kind), variant, {page, kStockPageSize}};
    auto body = json::Marshal(req);
    if (!body) return Fail(apperr::Internal(body.error()));
    auto raw = session->View(ctx, "wawi/products/stock", json::RawMessage(std::move(*body)));
    if (!raw) return Fail(raw.error());
    interimStockAnswer answer;
    if (json::Unmarshal(raw->text, answer) || !answer.data || !answer.data->data) return Fail(unexpected());
    const auto& rows = *answer.data->data;
    const std::int64_t count = answer.data->meta.pagination.pageCount;
    const auto size = static_cast<std::int64_t>(rows.size());
    // Refuses counts and sizes that contradict each other. A full page with a count of 0 might
    // hide further rows, while 4 rows with a count of 0 pass as a single page. A count of 3 that
    // becomes 4 on page 2 means the list changed during the read, so rows could be missed or
    // repeated.
    if (count < 0 || count > kMaxStockPages || size > kStockPageSize || (count == 0 && size == kStockPageSize) ||
        (page > 1 && count != total) || (size == 0 && count > 1)) {
      return Fail(unexpected());
    }
    if (page == 1 && count > 0) total = count;
    for (const stockRow& r : rows) {
      std::string charge(text::TrimSpace(r.charge.String()));
      auto [remaining, ok] = r.stock.Grams();
      // A charge may appear once over all pages; a repeat is refused, not summed.
      if (charge.empty() || !ok || !charges.insert(charge).second) return Fail(unexpected());
      // Empty lots are dropped only after these checks, so a bad or repeated charge is refused
      // even when nothing is left of it.
      if (remaining.Int() <= 0) continue;
      shop::Lot lot;
      lot.Charge = std::move(charge);
      lot.Expiry = std::string(text::TrimSpace(r.expiry_date.String()));
      lot.Remaining = remaining;
      lot.RemainingKnown = true;
      lot.EKPricePerGram = inventory::PricePerGram(r.eek.PricePerGram());
      out.push_back(std::move(lot));
    }
  }
  return out;
}

Result<std::vector<shop::Lot>> Interim::Lots(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::string& productID, inventory::Kind kind) const {
  return lots(ctx, pharmacy, productID, kind, 0);
}

// The ID is sent twice: as text in product_id and as a number in variant_id.
Result<std::vector<shop::Lot>> Interim::VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                                    const std::string& variantID, inventory::Kind kind) const {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  const std::string_view trimmed = text::TrimSpace(variantID);
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
  // The whole text must be one positive number. "12a" stops before the end, "+5" is not accepted
  // by from_chars, and a value beyond 64 bits sets ec. Zero must be refused because it would be
  // left out of the request and so name no variant.
  if (trimmed.empty() || ec != std::errc() || ptr != trimmed.data() + trimmed.size() || n <= 0) {
    return Fail(apperr::InvalidParameter("variant_id"));
  }
  return lots(ctx, pharmacy, variantID, kind, n);
}

}  // namespace veltrano::interim
