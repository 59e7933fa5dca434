/*
 * Answers the label designer from live data or samples. Records offers orders or batches to choose
 * from, and the chosen ID comes back as the record given to Content or Draw, which both read
 * through values; an empty record selects the samples. The sources are plain members filled by
 * labelPreviewsOf, and a source that is absent narrows what can be shown instead of failing the
 * service. Unknown kinds and records share one not-found error, while outages of the order and
 * batch stores keep their own error in values.
 */
#include "server/app/labels/previews.h"

#include <algorithm>

#include "base/codec.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/app/documents/batchdocs.h"
#include "server/app/documents/patientnames.h"
#include "server/app/logos/logos.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/patientnames/patientnames.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::app {
namespace {

Error notFound() { return apperr::New("resource.not_found"); }

// Both kinds are filled from the same batch; they part only in BatchValues, which is given the
// kind.
bool stockKind(const labellayout::Kind& kind) { return kind.String() == "stock" || kind.String() == "stock-bulk"; }

// Lets one settings repository serve as letterhead source for the patient labels and for the batch
// previews.
class settingsLetterhead final : public letterheadSource {
 public:
  explicit settingsLetterhead(std::shared_ptr<repository::settings::Repository> repo) : repo_(std::move(repo)) {}
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& pharmacy) const override {
    return repo_->Letterhead(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::settings::Repository> repo_;
};

class storedProductTypes final : public productTypeSource {
 public:
  explicit storedProductTypes(std::shared_ptr<repository::products::ProductTypeRepository> repo)
      : repo_(std::move(repo)) {}
  Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) const override {
    return repo_->List(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::products::ProductTypeRepository> repo_;
};

class storedBatches final : public previewBatches {
 public:
  explicit storedBatches(std::shared_ptr<batchproduction::BatchRepository> repo) : repo_(std::move(repo)) {}
  Result<std::vector<batchproduction::Batch>> List(const Context& ctx, const tenant::ID& pharmacy) override {
    return repo_->List(ctx, pharmacy);
  }
  Result<std::optional<batchproduction::Batch>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                    const batchproduction::Nr& nr) override {
    return repo_->Get(ctx, pharmacy, nr);
  }

 private:
  std::shared_ptr<batchproduction::BatchRepository> repo_;
};

}  // namespace

std::vector<orders::OfficeRow> latestOrders(std::vector<orders::OfficeRow> rows, std::size_t n) {
  // Unread rows go before the cut, so they do not use up any of the n places.
  std::erase_if(rows, [](const orders::OfficeRow& r) { return !r.DetailRead; });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const orders::OfficeRow& a, const orders::OfficeRow& b) { return a.CreatedAt > b.CreatedAt; });
  // The check matters because resize on a shorter list would append empty rows.
  if (rows.size() > n) rows.resize(n);
  return rows;
}

// "3002" with "Jörg " gives "3002 · Jörg", and "3001" with only blanks gives "3001" without a
// separator.
std::string captionOf(std::string_view number, std::string_view name) {
  const std::string_view trimmed = text::TrimSpace(name);
  if (trimmed.empty()) return std::string(number);
  return std::string(number) + " · " + std::string(trimmed);
}

Error notFoundUnlessOutage(const Error& err) {
  // A null error also lands here: values passes one when the order was read but gave no label.
  if (!err || errors::As<printing::Error>(err) != nullptr) return notFound();
  return err;
}

std::string dataURLOf(const repository::settings::Logo& logo) {
  return "data:" + logo.ContentType + ";base64," + codec::Base64Encode(logo.Body);
}

// The two sources fail differently. An order list that cannot be read is logged and gives an empty
// list, so the designer still works with its samples, while a failing batch list is returned as an
// error.
Result<std::vector<plugin::LabelRecord>> labelPreviews::Records(const Context& ctx, const tenant::ID& pharmacy,
                                                                const labellayout::Kind& kind) {
  std::vector<plugin::LabelRecord> out;
  if (kind.String() == "patient") {
    // Orders are offered only when labels is set as well, because values needs it to fill the
    // label of a chosen order.
    if (!office || !labels) return out;
    auto rows = office->OfficeOrders(ctx, pharmacy, orders::OfficeFilter{}, now ? now() : time::Now());
    if (!rows) {
      log::Default().Warn(kPreviewOrdersUnlisted, log::Err(rows.error()));
      return out;
    }
    for (const auto& row : latestOrders(std::move(*rows), kPreviewRecords)) {
      // With both names empty the joined text is a single blank, which captionOf trims away.
      out.push_back({row.Number.String(), captionOf(row.Number.String(), row.FirstName + " " + row.LastName)});
    }
    return out;
  }
  // Kinds other than patient and the two stock kinds have no records to choose from and can be
  // shown with samples only.
  if (!stockKind(kind) || !batches) return out;
  auto listed = batches->List(ctx, pharmacy);
  if (!listed) return Fail(listed.error());
  for (const auto& batch : *listed) {
    // Batches are taken in the order the repository lists them, without sorting. The test comes
    // before the push, so at most kPreviewRecords are kept.
    if (out.size() == kPreviewRecords) break;
    out.push_back({batch.Nr.String(), captionOf(batch.Nr.String(), batch.Product.Name)});
  }
  return out;
}

Result<documents::label::Values> labelPreviews::values(const Context& ctx, const tenant::ID& pharmacy,
                                                       const labellayout::Kind& kind, std::string_view record) const {
  // Checked before any source is touched, so an unknown kind costs no reads.
  if (!kind.Known()) return Fail(notFound());
  if (record.empty()) {
    auto samples = documents::label::SampleValues(kind);
    // The logo is looked up only for kinds that have a logo field. A failure of SampleValues skips
    // this and is returned as it is.
    if (samples && logo && labellayout::FieldOf(kind, "logo")) samples->Logo = logo->LabelLogo(ctx, pharmacy);
    return samples;
  }
  // Without labels a patient record matches no branch and ends in the not-found at the bottom.
  if (kind.String() == "patient" && labels) {
    // Stays at its default when no shelf-life reader is set; a reader that fails ends the preview.
    shelflife::Period period;
    if (shelfLife) {
      auto read = shelfLife(ctx, pharmacy);
      if (!read) return Fail(read.error());
      period = *read;
    }
    auto pages = labels->pages(ctx, pharmacy, record, std::nullopt, time::Time(), period);
    if (!pages) return Fail(notFoundUnlessOutage(pages.error()));
    // Needed before front() below, which must not be called on an empty list. The empty error
    // turns into not found.
    if (pages->Labels.empty()) return Fail(notFoundUnlessOutage(Error()));
    // An order may give several labels; the preview shows the first.
    return documents::label::PatientValues(pages->ProducedAt, zoneOrLocal(loc), pages->Labels.front());
  }
  if (stockKind(kind) && batches) {
    auto nr = batchproduction::ParseNr(record);
    // A record that is no batch number cannot name a batch, so it is answered without asking the
    // store.
    if (!nr) return Fail(notFound());
    auto batch = batches->Get(ctx, pharmacy, *nr);
    if (!batch) return Fail(batch.error());
    // A successful read may still hold nothing, which means the batch is not stored; a failed read
    // was passed on above.
    if (!*batch) return Fail(notFound());
    repository::settings::Letterhead head;
    if (letterhead) {
      auto read = letterhead->Letterhead(ctx, pharmacy);
      if (!read) return Fail(read.error());
      head = std::move(*read);
    }
    // Only the zone is set, as this object serves just to turn the batch and letterhead into label
    // fields.
    batchDocuments docs;
    docs.loc = zoneOrLocal(loc);
    documents::label::BatchLabel label = docs.batchLabelOf(**batch, head);
    // Unlike the samples, a batch label looks its logo up whether or not the kind has a logo
    // field.
    if (logo) label.Logo = logo->LabelLogo(ctx, pharmacy);
    return documents::label::BatchValues(kind, label);
  }
  return Fail(notFound());
}

Result<plugin::LabelContent> labelPreviews::Content(const Context& ctx, const tenant::ID& pharmacy,
                                                    const labellayout::Kind& kind, std::string_view record) {
  auto read = values(ctx, pharmacy, kind, record);
  if (!read) return Fail(read.error());
  plugin::LabelContent out;
  out.Values = read->Shown(kind);
  // The address is given for samples only, and only if their values carry a logo image. A failed
  // or empty read of the stored logo leaves LogoURL empty and does not fail the content.
  if (record.empty() && read->Logo && logos) {
    auto stored = logos(ctx, pharmacy);
    if (stored && *stored) out.LogoURL = dataURLOf(**stored);
  }
  return out;
}

Result<std::string> labelPreviews::Draw(const Context& ctx, const tenant::ID& pharmacy, std::string_view record,
                                        const labellayout::Layout& layout) {
  // The same unknown kind would be "resource.not_found" in values; here the layout itself is at
  // fault, so the caller gets ErrBreaksRules.
  if (!layout.Kind.Known()) return Fail(documents::label::ErrBreaksRules);
  auto read = values(ctx, pharmacy, layout.Kind, record);
  if (!read) return Fail(read.error());
  return documents::label::PreviewWith(layout, *read);
}

std::shared_ptr<labelPreviews> labelPreviewsOf(std::shared_ptr<store::Store> store,
                                               const previewIntegrations* integrations,
                                               std::shared_ptr<httpapi::OfficeOrderReader> office,
                                               std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone) {
  // Built before the clock is checked, so a missing store stops the call even when the clock is
  // missing too.
  auto settings = std::make_shared<repository::settings::Repository>(store);
  if (!clock) return nullptr;
  auto logos = std::make_shared<pharmacyLogos>(settingsLogoStore(settings), settingsLogoAddresses(settings),
                                               productionLogoFetcher, clock);
  auto head = std::make_shared<settingsLetterhead>(settings);
  auto now = [clock] { return clock->Now(); };

  // Stays null without local orders, and the patient labels are then absent as well.
  std::shared_ptr<weighing::OrderSource> chain;
  if (integrations && integrations->localOrders) {
    chain = std::make_shared<patientNameOrders>(
        integrations->localOrders,
        patientNameSourceOf(std::make_shared<const repository::patientnames::Repository>(store)));
    // Wraps the chain that already supplies patient names, so the package splitting sees orders
    // that have passed through the name lookup.
    if (integrations->packageSplits) chain = integrations->packageSplits(std::move(chain));
  }
  auto types =
      std::make_shared<storedProductTypes>(std::make_shared<repository::products::ProductTypeRepository>(store));
  auto out = std::make_shared<labelPreviews>();
  out->office = std::move(office);
  out->labels = newPatientLabels(
      chain, head, logos, now, zone,
      [settings](const Context& ctx, const tenant::ID& pharmacy) { return settings->DocumentSwitches(ctx, pharmacy); },
      nullptr, types,
      [settings](const Context& ctx, const tenant::ID& pharmacy) {
        return settings->LabelPackageMarking(ctx, pharmacy);
      });
  out->batches = std::make_shared<storedBatches>(std::make_shared<repository::batches::Repository>(store));
  out->letterhead = head;
  out->logos = [settings](const Context& ctx, const tenant::ID& pharmacy) { return settings->Logo(ctx, pharmacy); };
  // The same object that was given to the patient labels, so both look logos up in one place.
  out->logo = logos;
  // The move has to follow newPatientLabels, which is given the same zone above.
  out->loc = std::move(zone);
  out->shelfLife = [settings](const Context& ctx, const tenant::ID& pharmacy) {
    return settings->LabelShelfLife(ctx, pharmacy);
  };
  out->now = now;
  return out;
}

}  // namespace veltrano::app
