/*
 * Keeps a short in-memory history of request faults for each pharmacy, reduced to harmless-length
 * fields before it is stored. Record cleans the method, path and code first and takes the mutex
 * just for the insertion; Entries copies out under the same mutex. Each ring is ordered newest
 * first, which both the trimming and the reading depend on.
 */
#include "server/internal/domain/monitoring/monitoring.h"

#include <algorithm>

#include "base/net/url.h"
#include "base/text.h"

namespace veltrano::monitoring {
namespace {

// The first n code points of s (an invalid byte counts as one).
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < s.size() && count < n; ++count) {
    // A step of at least one byte guarantees that the loop ends.
    pos += static_cast<std::size_t>(std::max(text::DecodeRune(s, pos).size, 1));
  }
  return std::string(s.substr(0, pos));
}

std::string redactPath(std::string_view raw) {
  std::string_view trimmed = text::TrimSpace(raw);
  std::string path;
  // Parsing also drops scheme, host and port of a full URL. Text that does not parse, such as
  // "/bad%zz?q#f", is cut by hand at "?" and then at "#".
  if (auto u = net::ParseURL(trimmed)) {
    path = u->EscapedPath();
  } else {
    std::string_view s = trimmed.substr(0, trimmed.find('?'));
    path = std::string(s.substr(0, s.find('#')));
  }
  return firstRunes(path, 256);
}

// 1 to 64 bytes of a-z, digits, "_" and "."; dotted segments that start with a letter.
bool wellFormedCode(std::string_view c) {
  if (c.empty() || c.size() > 64 || c.find('.') == std::string_view::npos) return false;
  // Starting as if after a dot makes the first character obey the rule for a segment start, so
  // "1a.b" is refused.
  char prev = '.';
  for (char ch : c) {
    const bool letter = ch >= 'a' && ch <= 'z';
    const bool digitOrUnderscore = (ch >= '0' && ch <= '9') || ch == '_';
    if (ch == '.') {
      if (prev == '.') return false;
    } else if (digitOrUnderscore) {
      if (prev == '.') return false;
    } else if (!letter) {
      return false;
    }
    prev = ch;
  }
  return prev != '.';
}

}  // namespace

ErrorRing::ErrorRing(std::function<time::Time()> now) : now_(std::move(now)) {
  if (!now_) now_ = [] { return time::SystemClock()->Now(); };
}

std::shared_ptr<ErrorRing> NewErrorRing() { return std::make_shared<ErrorRing>(); }

void ErrorRing::Record(const tenant::ID& tenant, const Fault& fault) {
  if (tenant.Validate()) return;
  Entry e;
  // Read before the lock, so with concurrent callers the ring follows the order of insertion,
  // which may differ from that of At.
  e.At = now_();
  e.Method = firstRunes(text::ToUpper(text::TrimSpace(fault.Method)), 16);
  e.Path = redactPath(fault.Path);
  // A malformed code is dropped whole, so arbitrary text cannot enter through it.
  e.Error = wellFormedCode(fault.Code) ? "Error (" + fault.Code + ")" : "Error";
  std::lock_guard lock(mu_);
  std::vector<Entry>& ring = rings_[tenant.String()];
  ring.insert(ring.begin(), std::move(e));
  // The oldest entries sit at the back, so shrinking removes those.
  if (ring.size() > kRingSize) ring.resize(kRingSize);
}

std::vector<Entry> ErrorRing::Entries(const tenant::ID& tenant, int limit) const {
  if (tenant.Validate()) return {};
  // A limit of zero or below still asks for one entry.
  const std::size_t n = static_cast<std::size_t>(std::clamp(limit, 1, static_cast<int>(kRingSize)));
  std::lock_guard lock(mu_);
  auto it = rings_.find(tenant.String());
  if (it == rings_.end()) return {};
  return std::vector<Entry>(it->second.begin(), it->second.begin() + static_cast<long>(std::min(n, it->second.size())));
}

}  // namespace veltrano::monitoring
