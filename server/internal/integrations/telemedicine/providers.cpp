/*
 * Turns a provider word into a prescription source and backs the demonstration sources with an
 * in-memory simulator. A word is parsed, placed in a Config and handed to New, which builds either
 * the Zerediva adapter or a Simulator; the "off" source is a Simulator with empty data. The
 * simulator builds a pharmacy's rows on first use and keeps them, with the recorded writes and the
 * read count, under one mutex. Prescription, catalogue and refresh calls pass check() first, and a
 * status update must also pass checkStatusUpdate before it is recorded.
 */
#include "server/internal/integrations/telemedicine/providers.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/text.h"
#include "server/internal/demodata/demodata.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/integrations/telemedicine/mail.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {
namespace {

using prescriptions::CatalogProduct;
using prescriptions::Prescription;

// A reserved name: the demonstration links never lead anywhere.
constexpr std::string_view kDemoProductHost = "https://demo-products.invalid/products/";

// Covers the C0 range, DEL with the C1 range, and the line and paragraph separators U+2028 and
// U+2029, which lie outside both ranges.
bool controlRune(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029; }
// Surrogate code points are refused along with format characters such as the zero width space
// U+200B.
bool invisibleRune(char32_t r) { return text::IsFormat(r) || (r >= 0xD800 && r <= 0xDFFF); }

// Copies one page out of rows, so the result stays valid after the caller releases its lock. The
// second value is the page count from cutPage, which is reported even when the page itself is
// empty.
template <class Row>
std::pair<std::vector<Row>, int> pageOf(const std::vector<Row>& rows, const prescriptions::PageRequest& page) {
  const pageCut cut = cutPage(rows.size(), page.Page, page.PageSize);
  return {std::vector<Row>(rows.begin() + static_cast<std::ptrdiff_t>(cut.begin),
                           rows.begin() + static_cast<std::ptrdiff_t>(cut.end)),
          cut.count};
}

}  // namespace

// Compares the trimmed word exactly, so "  off\t" matches and "Off" does not. The error quotes the
// input untrimmed, which keeps stray blanks visible in the message.
Result<Provider> ParseProvider(std::string_view input) {
  const std::string_view word = text::TrimSpace(input);
  for (const Provider& p : Providers()) {
    if (p.String() == word) return p;
  }
  return Fail(errors::Errorf("%w: %q", kErrUnknownProvider, input));
}

// Trimming comes first, so blanks at the ends neither count towards the length nor trip the
// character checks. A tab at the end is dropped, while a tab in the middle is refused.
Result<std::string> normalizePrescriptionID(std::string_view raw) {
  const std::string_view id = text::TrimSpace(raw);
  if (id.empty()) return Fail(errors::Errorf("%w: blank", kErrUnusablePrescriptionID));
  // The bound counts UTF-16 units, not bytes or characters: 65 characters outside the basic plane
  // make 130 units and fail, while 64 of them make 128 and pass.
  if (const std::size_t units = text::UTF16Len(id); units > kMaxPrescriptionIDUnits) {
    return Fail(errors::Errorf("%w: %d units, the bound is %d", kErrUnusablePrescriptionID,
                               static_cast<std::int64_t>(units), static_cast<std::int64_t>(kMaxPrescriptionIDUnits)));
  }
  for (std::size_t at = 0; at < id.size();) {
    const text::DecodedRune r = text::DecodeRune(id, at);
    if (controlRune(r.rune)) return Fail(errors::Errorf("%w: control character", kErrUnusablePrescriptionID));
    if (invisibleRune(r.rune)) return Fail(errors::Errorf("%w: invisible character", kErrUnusablePrescriptionID));
    // Advancing by the decoded size judges a multi-byte character as a whole; U+0085, for example,
    // takes two bytes.
    at += static_cast<std::size_t>(r.size);
  }
  return std::string(id);
}

// The checks run in a fixed order and the first failure is the one reported: the id, then the
// status, then the order references. A blank id with an unwritable status is therefore reported as
// a blank id.
Result<std::string> checkStatusUpdate(const prescriptions::StatusUpdate& update) {
  auto id = normalizePrescriptionID(update.PrescriptionID);
  if (!id) return id;
  if (!update.Status.Writable()) return Fail(errors::Errorf("%w: %q", kErrStatusNotWritable, update.Status.String()));
  // An absent list and an empty one both count as zero references.
  const std::size_t references = update.OrderProducts ? update.OrderProducts->size() : 0;
  // Tested before the general bound, so a cancellation with 101 references gets this message and
  // not the one about the bound.
  if (update.Status.NonConfirming() && references > 0) {
    return Fail(errors::Errorf("%w: a non-confirming write carries none", kErrTooManyOrderReferences));
  }
  if (references > kMaxOrderReferences) {
    return Fail(errors::Errorf("%w: %d, the bound is %d", kErrTooManyOrderReferences,
                               static_cast<std::int64_t>(references), static_cast<std::int64_t>(kMaxOrderReferences)));
  }
  return id;
}

// Takes the word as it stands, without trimming; " off" is unknown here although ParseProvider
// would accept it. Only the options that belong to the chosen provider are used.
Result<std::shared_ptr<prescriptions::Source>> New(Config config) {
  if (config.Provider == kProviderSimulator)
    return std::shared_ptr<prescriptions::Source>(NewSimulator(config.Simulator));
  if (config.Provider == kProviderZeredivaInterim) {
    auto z = NewZerediva(std::move(config.Zerediva));
    if (!z) return Fail(z.error());
    return std::shared_ptr<prescriptions::Source>(std::move(*z));
  }
  if (config.Provider == kProviderOff) {
    // Both maps are present but empty. Left unset, they would make the simulator fall back to its
    // seed data, and "off" would show demonstration prescriptions.
    SimulatorOptions off;
    off.Capabilities.Mode = prescriptions::SourceMode("other");
    off.Prescriptions.emplace();
    off.Catalogue.emplace();
    return std::shared_ptr<prescriptions::Source>(NewSimulator(std::move(off)));
  }
  return Fail(errors::Errorf("%w: %q", kErrUnknownProvider, config.Provider.String()));
}

// ---------------------------------------------------------------------------------------------------
// Seeds

std::vector<Prescription> seedPrescriptions(time::Time anchor) {
  static constexpr std::string_view kStatuses[] = {"new",
                                                   "new",
                                                   "confirmed",
                                                   "canceled",
                                                   "inprocess",
                                                   "onhold_feedback",
                                                   "onhold_doc_feedback",
                                                   "onhold_missing_goods",
                                                   "complete"};
  static constexpr std::string_view kQuantities[] = {"5", "10", "15", "7.5"};
  const std::vector<inventory::CatalogProduct> catalog = demodata::Catalog();
  const std::size_t n = catalog.size();
  std::vector<Prescription> rows;
  rows.reserve(40);
  for (int i = 1; i <= 40; ++i) {
    Prescription p;
    p.ID = Sprintf("demo-rx-%03d", i);
    p.Name = Sprintf("DEMO-RX-%03d-[TEST]", i);
    p.PrescriptionNumber = p.Name;
    // From row 6 on the table repeats every nine rows: row 6 takes index 5, "onhold_feedback", and
    // row 10 starts again at index 0 with "new".
    p.Status = prescriptions::Status(i <= 5 ? "new" : kStatuses[(i - 1) % 9]);
    // Each row is 13 hours older than the one before, so the list runs from newest to oldest. With
    // an anchor of 09:00, row 1 falls on 20:00 the day before.
    p.CreatedAt = (anchor - std::chrono::hours(13) * i).FormatRFC3339();
    p.CustomerName = Sprintf("Demo Patient %03d [TEST]", i);
    p.Prepaid = i % 3 == 0 && i > 5;
    // Rows 1 and 2 swap the alternation; row 5 has none.
    const bool nord = i <= 2 ? i == 1 : i % 2 == 0;
    if (i != 5) p.Telemediziner = nord ? "Demo Telemedizin Nord" : "Demo Telemedizin Sued";
    // The index is i % 4 with i starting at 1, so row 5 takes "10" and row 6 takes "15". Rows 1 to
    // 3 then override it.
    std::string quantity(kQuantities[i % 4]);
    if (i == 1) quantity = "10";
    if (i == 2) quantity = "5";
    if (i == 3) quantity = "500";
    // Row 4 names a product that has no line ID, key or PZN, and it leaves the loop body early so
    // that ZeredivaProducts stays absent.
    if (i == 4) {
      p.Products = std::vector<prescriptions::Item>{prescriptions::Item{
          "", "Demo nicht zugeordnete Bl\xC3\xBCte [TEST]", "demo-product-404", "", "", "", {"10", true}}};
      rows.push_back(std::move(p));
      continue;
    }
    // Rows walk through the catalogue and wrap at its end; with 24 products, row 25 is back at the
    // first.
    std::size_t index = static_cast<std::size_t>(i - 1) % n;
    if (i <= 5) index = 0;
    // Row 2 takes the third product, or the last one when the catalogue is shorter than that.
    if (i == 2) index = std::min<std::size_t>(2, n - 1);
    const inventory::CatalogProduct& product = catalog[index];
    p.Products = std::vector<prescriptions::Item>{prescriptions::Item{
        Sprintf("demo-rx-line-%03d", i), product.Name, product.ID, "", product.Slug, product.PZN, {quantity, true}}};
    prescriptions::ZeredivaProduct z;
    z.ID = product.ID;
    z.URL = std::string(kDemoProductHost) + product.Slug;
    p.ZeredivaProducts = std::vector<prescriptions::ZeredivaProduct>{std::move(z)};
    rows.push_back(std::move(p));
  }
  return rows;
}

std::vector<CatalogProduct> seedCatalogue() {
  std::vector<CatalogProduct> out;
  for (const inventory::CatalogProduct& product : demodata::Catalog()) {
    CatalogProduct c;
    c.ID = product.ID;
    c.ProductID = product.ID;
    c.ProductKey = product.Slug;
    c.Slug = product.Slug;
    c.PZN = product.PZN;
    c.Name = product.Name;
    c.Online = product.Online;
    // The stock integer counts thousandths and becomes a decimal string with three places: 12500
    // gives "12.500".
    c.StockAvailable = {Sprintf("%.3f", static_cast<double>(product.StockAvailable.Int()) / 1000.0), true};
    out.push_back(std::move(c));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Simulator

Simulator::Simulator(SimulatorOptions options) : opts_(std::move(options)) {
  anchor_ = opts_.Now ? opts_.Now() : demodata::ReferenceTime();
  if (opts_.Capabilities.Mode.empty()) opts_.Capabilities.Mode = prescriptions::kModeInterim;
}

std::shared_ptr<Simulator> NewSimulator(SimulatorOptions options) {
  return std::make_shared<Simulator>(std::move(options));
}

prescriptions::Capabilities Simulator::Capabilities() { return opts_.Capabilities; }

// Cancellation is reported before an invalid pharmacy, and that before the configured fault. The
// wording of FaultText is not passed on; only its being set matters. No lock is needed, because
// the options do not change after construction.
Error Simulator::check(const Context& ctx, const tenant::ID& tenant) const {
  if (Error err = ctx.Err()) return err;
  if (tenant.Validate()) return kErrPharmacyRequired;
  if (!opts_.FaultText.empty()) return kErrNoAnswer;
  return {};
}

// Builds the pharmacy's state on first access and returns the same entry afterwards. Given data is
// copied in, so status updates change this state and not the options. A pharmacy missing from a
// given map is stored with empty lists. The reference stays valid as the map grows, but its
// contents may only be used while mu_ is held.
Simulator::simulatedPharmacy& Simulator::pharmacy(const tenant::ID& tenant) {
  if (auto it = state_.find(tenant); it != state_.end()) return it->second;
  simulatedPharmacy p;
  if (opts_.Prescriptions) {
    if (auto it = opts_.Prescriptions->find(tenant); it != opts_.Prescriptions->end()) p.rows = it->second;
  } else {
    p.rows = seedPrescriptions(anchor_);
  }
  if (opts_.Catalogue) {
    if (auto it = opts_.Catalogue->find(tenant); it != opts_.Catalogue->end()) p.catalog = it->second;
  } else {
    p.catalog = seedCatalogue();
  }
  return state_.emplace(tenant, std::move(p)).first->second;
}

Result<prescriptions::PrescriptionPage> Simulator::ListPrescriptions(const Context& ctx, const tenant::ID& tenant,
                                                                     const prescriptions::PageRequest& page) {
  if (Error err = check(ctx, tenant)) return Fail(err);
  std::lock_guard lock(mu_);
  // Counted after check(), so refused calls leave the count unchanged. Inbox reads arrive here
  // too.
  ++reads_;
  auto [rows, count] = pageOf(pharmacy(tenant).rows, page);
  return prescriptions::PrescriptionPage{std::move(rows), count};
}

Result<prescriptions::PrescriptionPage> Simulator::ListPrescriptionInbox(const Context& ctx, const tenant::ID& tenant,
                                                                         const prescriptions::PageRequest& page) {
  // Delegates without taking mu_, which is not recursive and is locked by the called method.
  return ListPrescriptions(ctx, tenant, page);
}

// Pages like the prescription list, but does not add to the read count.
Result<prescriptions::CatalogPage> Simulator::ListInventoryProducts(const Context& ctx, const tenant::ID& tenant,
                                                                    const prescriptions::PageRequest& page) {
  if (Error err = check(ctx, tenant)) return Fail(err);
  std::lock_guard lock(mu_);
  auto [rows, count] = pageOf(pharmacy(tenant).catalog, page);
  return prescriptions::CatalogPage{time::Time{}, std::move(rows), count};
}

// Nothing is cached between calls, so these three have nothing to discard or reload and report
// only the outcome of check().
Error Simulator::InvalidateOrders(const Context& ctx, const tenant::ID& tenant) { return check(ctx, tenant); }
Error Simulator::RefreshPrescriptions(const Context& ctx, const tenant::ID& tenant) { return check(ctx, tenant); }
Error Simulator::RefreshCatalogue(const Context& ctx, const tenant::ID& tenant) { return check(ctx, tenant); }

Result<prescriptions::StatusUpdateResult> Simulator::UpdatePrescriptionStatus(
    const Context& ctx, const tenant::ID& tenant, const prescriptions::StatusUpdate& update) {
  if (Error err = check(ctx, tenant)) return Fail(err);
  // Validated before the lock and before recording, so a refused update never appears in Writes().
  auto id = checkStatusUpdate(update);
  if (!id) return Fail(id.error());
  std::lock_guard lock(mu_);
  SimulatedWrite w{tenant, *id, update.Status, false, false, {}};
  if (update.Mail) {
    w.MailToCustomer = update.Mail->ToCustomer;
    w.BccPharmacy = update.Mail->BccPharmacy;
  }
  if (update.OrderProducts) {
    for (const auto& p : *update.OrderProducts) w.OrderProducts.push_back(p.Reference);
  }
  // Recorded before the outcome is known: refused writes and writes to unknown ids are kept as
  // well. The record holds its own copy of the id, so *id is still usable below.
  writes_.push_back(std::move(w));
  if (opts_.RefuseWrites) return prescriptions::StatusUpdateResult{};
  // The change is made in the stored row, so later lists show it. An id that matches no row ends
  // in the default result, not in an error.
  for (Prescription& row : pharmacy(tenant).rows) {
    if (row.ID == *id) {
      row.Status = update.Status;
      return prescriptions::StatusUpdateResult{false, true, update.Status};
    }
  }
  return prescriptions::StatusUpdateResult{};
}

namespace {

// Built on the first call and shared from then on. The placeholders in double braces are left in
// the text unfilled.
const std::vector<mailTemplateRow>& demoMailRows() {
  static const std::vector<mailTemplateRow> rows = {
      {"ORDER_STATUS_PREPARED", "Rezeptur hergestellt (Demo)", "order_status", "Bestellung {{ORDER_NR}}",
       "{{SALUTATION}}\nIhre Rezeptur ist hergestellt.", false},
      {"ORDER_DELIVERY_PICKUPREADY", "Abholbereit (Demo)", "order_delivery", "Bestellung {{ORDER_NR}} ist abholbereit",
       "{{SALUTATION}}\nIhre Bestellung ist abholbereit.", false},
      {"ORDER_STATUS_COMPLETE", "Abgeschlossen (Demo)", "order_status", "Bestellung {{ORDER_NR}} abgeschlossen",
       "{{SALUTATION}}\nIhre Bestellung ist abgeschlossen.", false},
      {"ORDER_STATUS_CANCELLED", "Storniert (Demo)", "order_status", "Bestellung {{ORDER_NR}} storniert",
       "{{SALUTATION}}\nIhre Bestellung wurde storniert.", false},
      {"PRESCRIPTION_STATUS_CONFIRMED", "Rezept angenommen (Demo)", "prescription_status",
       "Rezept {{PRESCRIPTION_NUM}} angenommen",
       "{{SALUTATION}}\nBitte best\xC3\xA4tigen Sie Ihre Bestellung: {{ORDER_CONFIRM_LINK}}", false},
  };
  return rows;
}

}  // namespace

// Checks the context and the pharmacy itself rather than through check(), so templates are still
// delivered when FaultText is set.
Result<std::vector<customermail::Template>> Simulator::MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                                     std::string_view kind) const {
  if (Error err = ctx.Err()) return Fail(err);
  if (tenant.Validate()) return Fail(kErrPharmacyRequired);
  return catalogueItems(demoMailRows(), kind);
}

Result<customermail::Catalogue> Simulator::MailCatalogue(const Context& ctx, const tenant::ID& tenant) const {
  auto reservation = MailTemplates(ctx, tenant, kMailKindReservation);
  if (!reservation) return Fail(reservation.error());
  customermail::Catalogue c;
  c.Reservation = std::move(*reservation);
  // The call above has already checked the context and the pharmacy, so the second kind is taken
  // straight from the rows.
  c.Prescription = *catalogueItems(demoMailRows(), kMailKindPrescription);
  c.Pharmacy.OfficialName = "Demo-Apotheke";
  return c;
}

// Returns a copy taken under the lock, so later writes do not alter what the caller holds.
std::vector<SimulatedWrite> Simulator::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::int64_t Simulator::PrescriptionReads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace veltrano::telemedicine
