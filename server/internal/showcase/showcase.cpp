/*
 * Decides whether a tenant may enter showcase mode and, if so, has its demonstration settings
 * stored. Apply runs the steps in a fixed order: the request, then the evidence from HasRealData,
 * then the writer, and the first step that does not pass ends with the mode off. Decide holds the
 * plain rule, while Apply builds the decisions for failed steps itself.
 */
#include "server/internal/showcase/showcase.h"

namespace veltrano::showcase {

namespace {

constexpr const char* kRefused = "showcase: NICHT aktiviert \u2014 ";

}  // namespace

Result<Evidence> HasRealData(const Context& ctx, const tenant::ID& tenant, const std::vector<Source>& sources,
                             std::string* failing_source) {
  for (const auto& s : sources) {
    // A source without a counter is an error, not a skip: skipping it would let its data go
    // unnoticed.
    if (!s.Count) {
      if (failing_source) *failing_source = s.Name;
      return Fail(errors::Errorf("showcase: evidence source %q has no counter", s.Name));
    }
    auto n = s.Count(ctx, tenant);
    if (!n) {
      if (failing_source) *failing_source = s.Name;
      return Fail(errors::Errorf("showcase: cannot count %s: %w", s.Name, n.error()));
    }
    // Counts of 0 and 2 stop at the second source; zero or a negative count moves on to the next.
    if (*n > 0) return Evidence{true, s.Name};
  }
  return Evidence{};
}

Decision Decide(bool requested, bool real_data) {
  if (!requested) return {false, "not_requested", ""};
  if (real_data) return {false, "real_data_present", kMessageRealData};
  return {true, "requested", ""};
}

std::pair<Decision, Error> Apply(const Context& ctx, const config::Lookup& lookup, const tenant::ID& tenant,
                                 const std::vector<Source>& sources, const SettingsWriter& writer,
                                 const log::Logger* logger) {
  const log::Logger lg = logger ? *logger : log::Default();
  // Checked first, so without a request no source is asked and nothing is written.
  if (!Requested(lookup)) {
    lg.Debug("showcase: VELTRANO_SHOWCASE_MODE ist nicht gesetzt \u2014 normaler Betrieb");
    return {Decide(false, false), Error()};
  }
  std::string failing;
  auto evidence = HasRealData(ctx, tenant, sources, &failing);
  // Unknown evidence keeps the mode off just as real data does, but the caller gets no error.
  if (!evidence) {
    lg.Warn(std::string(kRefused) + kMessageEvidenceUnavailable, log::String("env", kEnvKey),
            log::String("quelle", failing), log::Attr("fehler", log::Value::Error(evidence.error())));
    return {Decision{false, "evidence_unavailable", kMessageEvidenceUnavailable}, Error()};
  }
  if (evidence->found) {
    lg.Warn(std::string(kRefused) + kMessageRealData, log::String("env", kEnvKey),
            log::String("quelle", evidence->source));
    return {Decide(true, true), Error()};
  }
  // Comes after the evidence check, so a tenant with real data gets that reason even when the
  // writer is missing.
  if (!writer) {
    lg.Error(std::string(kRefused) + kMessageNoWriter);
    return {Decision{false, "overrides_not_stored", kMessageNoWriter},
            errors::Errorf("showcase: %s is set but no settings writer was wired", kEnvKey)};
  }
  // The active decision is returned only once the settings have been stored.
  if (Error err = writer(ctx, tenant)) {
    lg.Error(std::string(kRefused) + kMessageWriteFailed, log::Attr("fehler", log::Value::Error(err)));
    return {Decision{false, "overrides_not_stored", kMessageWriteFailed}, err};
  }
  lg.Info("showcase: aktiv \u2014 alle Daten sind Beispieldaten", log::String("env", kEnvKey),
          log::String("mandant", tenant.String()));
  return {Decide(true, false), Error()};
}

}  // namespace veltrano::showcase
