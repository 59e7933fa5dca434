// The four printable documents of a Defektur batch: the stock label, the bulk-stock label, the production
// protocol and the test document. Each is produced only while the batch's release holds or the batch is
// unsigned.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/app/labels/labels.h"
#include "server/internal/documents/batchportrait/batchportrait.h"
#include "server/internal/documents/extract/extract.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/release.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Logged at error level when the template source reports a failure. The document is still
// produced, with fallback wording, so this log entry is what reveals that the pharmacy's own texts
// were not used.
inline constexpr std::string_view kDefekturWordingUnread = "app: the pharmacy's Defektur wording could not be read";

using releaseCheck =
    std::function<batchproduction::Integrity(const tenant::ID& pharmacy, const batchproduction::Batch& batch)>;
using documentClock = std::function<time::Time()>;

// Holds no mutable state; templates, layouts, logo, verify, now and loc may be absent.
class batchDocuments final : public httpapi::BatchDocumentRenderer {
 public:
  std::shared_ptr<const letterheadSource> letterhead;
  std::shared_ptr<const templateSource> templates;
  std::shared_ptr<const labelLayouts> layouts;
  std::shared_ptr<labelLogoSource> logo;
  // Judges the release before the letterhead is read. Without it a signed batch is refused.
  releaseCheck verify;
  // Supplies the issue time. When absent, the options carry a zero time and the issue time is left
  // out.
  documentClock now;
  std::optional<time::Zone> loc;

  // Checks the name first, then the release, and only then reads the letterhead. Names match
  // exactly, so "Label" and "label " are refused as unknown.
  Result<httpapi::BatchDocumentFile> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view name,
                                              const batchproduction::Batch& batch) override;

  batchproduction::Integrity integrityOf(const tenant::ID& pharmacy, const batchproduction::Batch& batch) const;
  protocoltemplates::Templates wording(const Context& ctx, const tenant::ID& pharmacy) const;
  // Leaves Logo null; withLogo is the step that fills it. A batch with no product kind is labelled
  // as flower.
  documents::label::BatchLabel batchLabelOf(const batchproduction::Batch& batch,
                                            const repository::settings::Letterhead& head) const;
  documents::batchportrait::Portrait portraitOf(const batchproduction::Batch& batch,
                                                const batchproduction::Integrity& integrity) const;
  // Turns the correction factor into a number, "1,05" into 1.05, and leaves it empty when the text
  // cannot be read. portraitOf keeps the text as written.
  documents::extract::Run runOf(const batchproduction::Batch& batch, const batchproduction::Integrity& integrity) const;
  documents::batchportrait::Options portraitOptions(const repository::settings::Letterhead& head,
                                                    const protocoltemplates::Templates& texts) const;
  documents::extract::Options extractOptions(const repository::settings::Letterhead& head,
                                             documents::extract::Texts texts) const;
  // Asks the logo source only when the layout holds a block of type "logo".
  documents::label::BatchLabel withLogo(const Context& ctx, const tenant::ID& pharmacy,
                                        documents::label::BatchLabel label, const labellayout::Layout& layout) const;
  // Empty unless the integrity carries a restore time. The date is given in the configured zone,
  // so 23:30 UTC on 28 February prints as 01.03.2025 in Berlin.
  std::string restoredNote(const batchproduction::Integrity& integrity) const;
  std::string dateOf(time::Time t) const;
  time::Zone location() const;
  time::Time instant() const;
};

// Converts milligrams to grams, for example 5001 to 5.001.
double gramsOf(batchproduction::Milligrams weight);
std::optional<double> gramsOrNil(batchproduction::Milligrams weight);
std::optional<int> countOrNil(int count);
// "qes-hba" for a qualified release made with a real card, else empty.
std::string extractReleaseType(const batchproduction::Signature& signature);
documents::label::RouteOfAdministration labelRouteOf(batchproduction::Route route);
// Joins postcode and town into the City field, as in "10115 Berlin".
documents::label::Pharmacy labelPharmacyOf(const repository::settings::Letterhead& head);

}  // namespace veltrano::app
