/*
 * Decides whether a patch of the shared settings may be written. validateSharedPatch needs nothing
 * but the patch: it checks the shape and member names first, then the ranges of single blocks,
 * then decodes the whole strictly, and last tests the values that decoding cannot judge.
 * validSharedPackagingRules stands apart because it needs the stored settings as well. A wrong
 * shape is answered with request.invalid_parameter, a wrong value in most blocks with a validation
 * error that names the field.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/domain/workflow/merge.h"
#include "server/internal/servermanagement/shared.h"

namespace veltrano::servermanagement {

namespace {

using members = std::map<std::string, json::RawMessage>;

Error invalid() { return apperr::New("request.invalid_parameter"); }

// An absent member gives an empty string, which the callers take to mean that it was not
// submitted.
std::string memberOf(const members& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? std::string() : it->second.text;
}

void outOfRange(apperr::ValidationError& problems, std::string_view field, std::int64_t min, std::int64_t max) {
  problems.AddWithParams(apperr::MustField(field), "validation.out_of_range",
                         apperr::MustParams({{"min", min}, {"max", max}}));
}

// Unmarshal answers an error, so a true result means failure. Reading as double lets callers tell
// 12.5 from 12, and 12.0 counts as whole.
std::optional<double> numberOf(std::string_view raw) {
  double v = 0;
  if (json::Unmarshal(text::TrimSpace(raw), v)) return std::nullopt;
  return v;
}

// Both members are optional so that a missing amount can be told from 0: the first is malformed,
// the second out of range.
struct period {
  std::optional<std::int64_t> amount;
  std::optional<std::string> unit;
  static void JsonFields(json::Fields<period>& f) {
    f.Field("amount", &period::amount);
    f.Field("unit", &period::unit);
  }
};

// The members stay raw so that a wrong type in one does not fail the decoding of the block; each
// can then be reported under its own field.
struct queueBlock {
  json::RawMessage intervalSeconds, batchSize, sendImmediately, conflictPolicy, maxAttempts;
  static void JsonFields(json::Fields<queueBlock>& f) {
    f.Field("intervalSeconds", &queueBlock::intervalSeconds);
    f.Field("batchSize", &queueBlock::batchSize);
    f.Field("sendImmediately", &queueBlock::sendImmediately);
    f.Field("conflictPolicy", &queueBlock::conflictPolicy);
    f.Field("maxAttempts", &queueBlock::maxAttempts);
  }
};

}  // namespace

void addWholeInBand(apperr::ValidationError& problems, std::string_view raw, std::string_view field, std::int64_t min,
                    std::int64_t max) {
  // An absent member passes. Everything else that is not a whole number in the band gets the same
  // answer: for batchSize with 1 to 50, the values 51, 2.5 and "x" all report out of range.
  if (raw.empty()) return;
  auto v = numberOf(raw);
  if (v && *v == std::trunc(*v) && *v >= static_cast<double>(min) && *v <= static_cast<double>(max)) return;
  outOfRange(problems, field, min, max);
}

Error validSharedDataRefresh(std::string_view block) {
  auto m = sharedObject(block);
  if (!m) return Error();
  // Kept in a local of its own because raw is a view into it.
  const std::string member = memberOf(*m, "intervalMinutes");
  std::string_view raw = text::TrimSpace(member);
  // A value that does not start like a number gets no verdict here; its type is left to the strict
  // decoding in validateSharedPatch. So 2 or 7.5 is a range error, but "10" in quotes is not.
  if (raw.empty() || !(raw.front() == '-' || (raw.front() >= '0' && raw.front() <= '9'))) return Error();
  auto v = numberOf(raw);
  if (!v) return Error();
  if (*v == std::trunc(*v) && *v >= 5 && *v <= 60) return Error();
  auto problems = apperr::NewValidation();
  outOfRange(problems, "dataRefresh.intervalMinutes", 5, 60);
  return problems.Err();
}

Error validSharedShelfLives(std::string_view block) {
  auto m = sharedObject(block);
  if (!m) return Error();
  auto problems = apperr::NewValidation();
  for (const auto& life : sharedShelfLives()) {
    auto it = m->find(std::string(life.member));
    if (it == m->end()) continue;
    period p;
    // Strict, so an extra member inside a period makes it malformed.
    const bool decoded = !json::Unmarshal(it->second.text, p, json::DecodeOptions::Strict());
    std::optional<int> max = decoded && p.unit ? shelflife::MaxAmount(*p.unit) : std::nullopt;
    // Has to come before the range test, which dereferences amount and max. A unit without a
    // maximum counts as malformed, since there is no range to report. Problems are gathered over
    // all shelf lives, so one answer can name several fields.
    if (!decoded || !p.amount || !max) {
      problems.Add(apperr::MustField(life.field), "validation.malformed");
    } else if (*p.amount <= 0 || *p.amount > *max) {
      outOfRange(problems, life.field, 1, *max);
    }
  }
  return problems.Err();
}

Error validSharedZeredivaQueue(std::string_view block) {
  queueBlock q;
  if (json::Unmarshal(block, q)) return invalid();
  auto problems = apperr::NewValidation();
  addWholeInBand(problems, q.intervalSeconds.text, "zeredivaQueue.intervalSeconds", 10, 600);
  addWholeInBand(problems, q.batchSize.text, "zeredivaQueue.batchSize", 1, 50);
  addWholeInBand(problems, q.maxAttempts.text, "zeredivaQueue.maxAttempts", 1, 20);
  if (!q.conflictPolicy.empty()) {
    std::string policy;
    if (json::Unmarshal(q.conflictPolicy.text, policy) || (policy != "refreshFirst" && policy != "overwrite"))
      problems.Add(apperr::MustField("zeredivaQueue.conflictPolicy"), "validation.malformed");
  }
  if (!q.sendImmediately.empty()) {
    bool flag = false;
    // A flag that is not a boolean refuses the patch as a whole, in place of any field problems
    // gathered above.
    if (json::Unmarshal(q.sendImmediately.text, flag)) return invalid();
  }
  return problems.Err();
}

bool validSharedTables(std::string_view block) {
  auto m = sharedObject(block);
  if (!m) return false;
  std::string raw(text::TrimSpace(memberOf(*m, "defaultPageSize")));
  if (raw.empty()) return true;
  auto value = json::Parse(raw);
  if (!value || !value->IsNumber()) return false;
  std::int64_t size = 0;
  // Parses the text itself and requires all of it to be used, so 20 passes but 20.0 and 2e1 do
  // not: from_chars stops at the point or the e.
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), size);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  return size == 10 || size == 20 || size == 50 || size == 100;
}

bool validSharedOrderLocks(std::string_view block) {
  struct locks {
    std::optional<std::string> heldOrders;
    static void JsonFields(json::Fields<locks>& f) { f.Field("heldOrders", &locks::heldOrders); }
  } l;
  if (json::Unmarshal(block, l)) return false;
  // An absent heldOrders is accepted, as the patch may leave it unchanged.
  return !l.heldOrders || settings::IsHeldOrdersDisplay(*l.heldOrders);
}

Error validSharedPackagingRules(std::string_view stored, std::string_view patch) {
  auto m = sharedObject(patch);
  if (!m) return Error();
  auto cannabis = sharedObject(memberOf(*m, "cannabis"));
  // A patch that touches neither member skips the check, so stored rules cannot block an unrelated
  // change.
  if (!cannabis || (!cannabis->contains("packmittelRules") && !cannabis->contains("packmittelOptions"))) return Error();
  // Rules and options must fit each other, but a patch may carry just one of them. With a stored
  // rule for "Beutel", a patch that sets the options to ["Dose"] shows its conflict only in the
  // merged text.
  auto merged = mergeSharedJSON(stored, patch);
  if (!merged) return merged.error();
  return settings::ValidatePackagingRules(*merged);
}

Error validateSharedPatch(std::string_view patch) {
  auto generic = json::Parse(patch);
  if (!generic || sharedContainsNull(*generic)) return invalid();
  auto m = sharedObject(patch);
  // An empty object is refused too: a patch has to change something.
  if (!m || m->empty()) return invalid();
  for (const auto& [name, value] : *m) {
    const sharedRow* row = nullptr;
    for (const auto& r : sharedFields()) {
      if (r.member == name) row = &r;
    }
    if (row == nullptr || text::TrimSpace(value.text) == "null") return invalid();
    // A row without a field list is accepted here by its name alone; what is inside is left to the
    // checks further down.
    if (!row->fields) continue;
    auto inner = sharedObject(value.text);
    if (!inner) return invalid();
    for (const auto& [innerName, innerValue] : *inner) {
      if (std::find(row->fields->begin(), row->fields->end(), innerName) == row->fields->end()) return invalid();
    }
  }
  // The projection of the defaults is the model the patch's keys are held against. Failing to
  // build it is not the patch's fault, so that error is returned as it is.
  auto canonical = sharedProjection(settings::Defaults());
  if (!canonical) return canonical.error();
  if (!sharedCanonicalKeys(patch, *canonical)) return invalid();
  // These block checks run before the strict decoding so that a value out of range gets an answer
  // naming its field, not the general refusal.
  if (m->contains("dataRefresh")) {
    if (Error err = validSharedDataRefresh(memberOf(*m, "dataRefresh"))) return err;
  }
  if (m->contains("cannabis")) {
    if (Error err = validSharedShelfLives(memberOf(*m, "cannabis"))) return err;
    // The block is wrapped again because the check takes a settings document with cannabis as a
    // member, not the bare block.
    if (Error err = settings::ValidatePackageMarking("{\"cannabis\":" + memberOf(*m, "cannabis") + "}")) return err;
  }
  if (m->contains("zeredivaQueue")) {
    if (Error err = validSharedZeredivaQueue(memberOf(*m, "zeredivaQueue"))) return err;
  }
  // The decoded settings are thrown away; only whether the patch fits the types of the model
  // matters here.
  settings::Settings decoded;
  if (json::Unmarshal(patch, decoded, json::DecodeOptions::Strict())) return invalid();
  if (m->contains("tables") && !validSharedTables(memberOf(*m, "tables"))) return invalid();
  if (m->contains("orderLocks") && !validSharedOrderLocks(memberOf(*m, "orderLocks"))) return invalid();
  // Merging serves as the check: a workflow patch that cannot be merged is refused, and the merged
  // result is not used.
  if (m->contains("workflow") && !workflow::Merge(memberOf(*m, "workflow"))) return invalid();
  return Error();
}

}  // namespace veltrano::servermanagement
