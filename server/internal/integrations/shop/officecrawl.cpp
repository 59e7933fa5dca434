/*
 * Maps the checkpoint's records to their stored JSON form and works out which stored parts a
 * checkpoint still uses. Members left out when empty come back at their defaults, so a round trip
 * gives an equal checkpoint. StrayAmong relies on ReferencedParts, so a new place that refers to
 * parts must be added there, or its parts would count as strays.
 */
#include "server/internal/integrations/shop/officecrawl.h"

#include <algorithm>

namespace veltrano::shop {

void OfficeCrawlWindow::JsonFields(json::Fields<OfficeCrawlWindow>& f) {
  f.Field("status", &OfficeCrawlWindow::Status);
  // An open bound is a zero time and is left out, so a missing member reads back as open.
  f.Field("from", &OfficeCrawlWindow::From, json::kOmitZero);
  f.Field("to", &OfficeCrawlWindow::To, json::kOmitZero);
}

void OfficeCrawlBase::JsonFields(json::Fields<OfficeCrawlBase>& f) {
  f.Field("parts", &OfficeCrawlBase::Parts);
  f.Field("overlay", &OfficeCrawlBase::Overlay, json::kOmitEmpty);
  f.Field("removed", &OfficeCrawlBase::Removed, json::kOmitEmpty);
  f.Field("checkedAt", &OfficeCrawlBase::CheckedAt);
  f.Field("completedAt", &OfficeCrawlBase::CompletedAt);
  f.Field("large", &OfficeCrawlBase::Large, json::kOmitEmpty);
  f.Field("stale", &OfficeCrawlBase::Stale, json::kOmitEmpty);
  f.Field("stalls", &OfficeCrawlBase::Stalls, json::kOmitEmpty);
  f.Field("driftStops", &OfficeCrawlBase::DriftStops, json::kOmitEmpty);
}

void OfficeCrawlRun::JsonFields(json::Fields<OfficeCrawlRun>& f) {
  f.Field("startedAt", &OfficeCrawlRun::StartedAt);
  f.Field("windows", &OfficeCrawlRun::Windows);
  f.Field("parts", &OfficeCrawlRun::Parts, json::kOmitEmpty);
  f.Field("read", &OfficeCrawlRun::Read);
  f.Field("expected", &OfficeCrawlRun::Expected);
  f.Field("needsCatchUp", &OfficeCrawlRun::NeedsCatchUp, json::kOmitEmpty);
  f.Field("driftStops", &OfficeCrawlRun::DriftStops, json::kOmitEmpty);
  f.Field("stalls", &OfficeCrawlRun::Stalls, json::kOmitEmpty);
  f.Field("cutOff", &OfficeCrawlRun::CutOff, json::kOmitEmpty);
}

void OfficeCrawl::JsonFields(json::Fields<OfficeCrawl>& f) {
  f.Field("base", &OfficeCrawl::Base, json::kOmitEmpty);
  f.Field("next", &OfficeCrawl::Next, json::kOmitEmpty);
  // Written even when 0, unlike its neighbours.
  f.Field("nextPart", &OfficeCrawl::NextPart);
  f.Field("strayParts", &OfficeCrawl::StrayParts, json::kOmitEmpty);
}

std::vector<std::int64_t> OfficeCrawl::ReferencedParts() const {
  std::vector<std::int64_t> out;
  if (Base) {
    out = Base->Parts;
    // An overlay of 0 means none and must not appear as a reference.
    if (Base->Overlay > 0) out.push_back(Base->Overlay);
  }
  if (Next) out.insert(out.end(), Next->Parts.begin(), Next->Parts.end());
  return out;
}

std::vector<std::int64_t> OfficeCrawl::StrayAmong(const std::vector<std::int64_t>& stored) const {
  const auto referenced = ReferencedParts();
  std::vector<std::int64_t> out;
  // With base parts 1 and 2, overlay 7 and run part 9, stored {9, 5, 7} gives {5}. NextPart is a
  // counter, not a reference, and protects nothing.
  for (std::int64_t n : stored) {
    if (std::find(referenced.begin(), referenced.end(), n) == referenced.end()) out.push_back(n);
  }
  return out;
}

}  // namespace veltrano::shop
