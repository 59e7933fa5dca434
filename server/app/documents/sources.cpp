/*
 * Turns master data, releases and order items into the values that documents print, with a
 * fallback or an empty optional where the input yields nothing to print. The state kept between
 * calls is the set of pharmacies already warned about, guarded by its own mutex, and the process's
 * local zone, looked up once. A refusal for a missing pharmacy name runs through pharmacyUnnamed,
 * which notes the pharmacy first and then builds the error. filedSignatureOf takes its time text
 * from filedInstantOf, so signature times follow the same zone and whole-second rule.
 */
#include "server/app/documents/sources.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>

#include "base/log/log.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/signatures/signatures.h"

namespace veltrano::app {

namespace {

// Halves away from zero, as std::round.
std::int64_t roundedMilligrams(double grams) { return static_cast<std::int64_t>(std::round(grams * 1000)); }

std::optional<time::Zone> zoneNamed(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto zone = time::LoadZone(name);
  if (!zone) return std::nullopt;
  return *zone;
}

// TZ as the C library reads it, else the zone /etc/localtime points at, else /etc/timezone; UTC when
// none names a known zone.
time::Zone localZone() {
  // A TZ that is set decides alone: an empty or unknown name gives UTC and the files below are not
  // consulted.
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    std::string_view name(tz);
    if (name.starts_with(':')) name.remove_prefix(1);
    // Both ":Europe/Berlin" and "/usr/share/zoneinfo/Europe/Berlin" are cut down to
    // "Europe/Berlin".
    if (name.starts_with("/usr/share/zoneinfo/")) name.remove_prefix(std::string_view("/usr/share/zoneinfo/").size());
    return zoneNamed(name).value_or(time::Zone::UTC());
  }
  // With an error code, read_symlink reports a missing file or a plain file here instead of
  // throwing.
  std::error_code ec;
  const auto target = std::filesystem::read_symlink("/etc/localtime", ec).string();
  if (!ec) {
    if (const auto at = target.find("zoneinfo/"); at != std::string::npos) {
      // 9 is the length of "zoneinfo/", so "../usr/share/zoneinfo/Europe/Berlin" yields
      // "Europe/Berlin".
      if (auto zone = zoneNamed(std::string_view(target).substr(at + 9))) return *zone;
    }
  }
  std::ifstream file("/etc/timezone");
  std::string line;
  if (file && std::getline(file, line)) {
    if (auto zone = zoneNamed(text::TrimSpace(line))) return *zone;
  }
  return time::Zone::UTC();
}

}  // namespace

// City receives Place() rather than the bare City field; pharmacyPage passes ZIP and City
// separately instead.
documents::label::Pharmacy labelPharmacy(const repository::settings::Letterhead& l) {
  return documents::label::Pharmacy{.Name = l.Name,
                                    .OfficialName = l.OfficialName,
                                    .Street = l.Street,
                                    .City = l.Place(),
                                    .Phone = l.Phone,
                                    .LogoText = l.LogoText};
}

documents::page::Pharmacy pharmacyPage(const repository::settings::Letterhead& letterhead) {
  return documents::page::Pharmacy{
      .Name = letterhead.Name, .Street = letterhead.Street, .ZIP = letterhead.ZIP, .City = letterhead.City};
}

void noteUnnamedPharmacy(const Context& ctx, const tenant::ID& pharmacy, std::string_view document) {
  static std::mutex mu;
  static std::set<std::string, std::less<>>* noted = new std::set<std::string, std::less<>>();  // never freed
  {
    std::lock_guard lock(mu);
    // The lock covers only the insert, which tells exactly one caller per pharmacy to go on;
    // logging happens after it is released.
    if (!noted->insert(pharmacy.String()).second) return;
  }
  log::Default().Log(ctx, log::Level::Warn, kUnnamedPharmacyMessage, log::String("tenant", pharmacy.String()),
                     log::String("document", std::string(document)));
}

// The warning appears once per pharmacy, but the error is returned on every call.
Error pharmacyUnnamed(const Context& ctx, const tenant::ID& pharmacy, documents::Type type) {
  noteUnnamedPharmacy(ctx, pharmacy, type.String());
  return printing::Error("document.pharmacy_unnamed", type);
}

std::string firstNonEmptyString(std::initializer_list<std::string_view> texts) {
  for (const auto text : texts) {
    if (!text.empty()) return std::string(text);
  }
  return "";
}

time::Zone zoneOrLocal(const std::optional<time::Zone>& zone) {
  if (zone) return *zone;
  // Initialised once, even under concurrent first calls; a later change of TZ has no effect.
  static const time::Zone local = localZone();
  return local;
}

std::string filedInstantOf(time::Time t, const time::Zone& zone) {
  if (t.IsZero()) return "";
  // The fraction is cut, not rounded: 09:30:15.7Z in Berlin's winter time becomes 10:30:15+01:00.
  return time::In(t, zone).Truncate(std::chrono::seconds(1)).FormatRFC3339();
}

protocoltemplates::Templates savedProtocolTemplates(const Context& ctx, const templateSource* source,
                                                    const tenant::ID& pharmacy, std::string_view unreadMessage) {
  if (source == nullptr) return protocoltemplates::Defaults();
  auto [templates, err] = source->ProtocolTemplates(ctx, pharmacy);
  if (err) {
    log::Default().Error(unreadMessage, log::String("tenant", pharmacy.String()), log::Err(err));
    // Whatever came back beside the error is dropped, so half-read wording never reaches a
    // document.
    return protocoltemplates::Defaults();
  }
  return templates;
}

std::optional<documents::protocol::Signature> filedSignatureOf(const weighing::Release& release,
                                                               const time::Zone& zone) {
  if (release.IsZero()) return std::nullopt;
  documents::protocol::Signature sig;
  sig.SignedBy = release.SignedBy;
  sig.SignedAt = filedInstantOf(release.SignedAt, zone);
  sig.Algorithm = release.Algorithm;
  // A simulated card makes no qualified signature, whatever the release claims.
  if (release.Kind == weighing::ReleaseKind::kQESHBA && release.Container != signatures::Container::kSimulated) {
    sig.Kind = "qes-hba";
  }
  if (release.Drawing) {
    // A drawing that yields no PNG leaves the image empty; the signature block is still returned.
    if (auto png = release.Drawing->PNG()) sig.ImagePNG = std::move(*png);
  }
  return sig;
}

std::optional<double> blankTotalGrams(std::span<const printing::blank::Line> lines) {
  if (lines.empty()) return std::nullopt;
  std::int64_t milligrams = 0;
  // Each line is rounded before summing, so two lines of 0.0005 g count 1 mg each and give 0.002
  // g.
  for (const auto& line : lines) milligrams += roundedMilligrams(line.Grams);
  return static_cast<double>(milligrams) / 1000;
}

std::optional<double> correctionFactorOrNil(std::string_view text) {
  std::string s(text::TrimSpace(text));
  for (auto& c : s) {
    // Every comma is replaced, so "1,0,5" becomes "1.0.5" and fails to parse.
    if (c == ',') c = '.';
  }
  if (s.empty()) return std::nullopt;
  auto v = strconv::ParseFloat(s);
  if (!v || std::isnan(*v) || std::abs(*v) > std::numeric_limits<double>::max() || *v <= 0) return std::nullopt;
  return *v;
}

orderTotal orderValue(std::span<const httpapi::OrderItemView> items) {
  if (items.empty()) return {};
  double sum = 0;
  for (const auto& item : items) {
    // One unusable item makes the whole value unknown; a partial sum is never returned.
    if (!item.amount || !item.pricePerGram) return {};
    const double amount = *item.amount;
    const double price = *item.pricePerGram;
    if (!std::isfinite(amount) || !std::isfinite(price) || amount <= 0 || price < 0) return {};
    sum += amount * price;
  }
  // Rounded once, on the sum: 2.5 g at 9.99 is 24.975 and becomes 24.98.
  return orderTotal{.Euros = std::round(sum * 100) / 100, .Known = true};
}

}  // namespace veltrano::app
