/*
 * Reduces a client's settings patch to a map from member name to raw JSON, ready to be laid over
 * the stored document. Sanitize parses the patch, drops the members storable refuses, then passes
 * agents, hub, interim, zerediva and qesAgent to rewriters that compare them with the current
 * settings. The rewriters tie a stored secret to its address: the same address keeps it, another
 * one without a newly sent secret empties it. Hub and interim leave an unchanged secret out of
 * their result and count on a later member-wise merge to keep it, while the others write it
 * explicitly.
 */
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/raw.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings {

namespace {

using Members = std::map<std::string, std::string>;

// A member not listed here is dropped without an error. The size must match the list: with fewer
// names the remaining entries would be empty views, and a member named "" would then pass.
constexpr std::array<std::string_view, 18> kPatchableKeys{"pharmacy",    "cannabis",
                                                          "watermark",   "barcodeOnPrescription",
                                                          "print",       "printAgents",
                                                          "scaleAgents", "stationProfiles",
                                                          "roomConfig",  "protokollVorlagen",
                                                          "zerediva",    "qesAgent",
                                                          "privacy",     "hub",
                                                          "interim",     "wawi",
                                                          "plugins",     "theme"};

// Only the first byte of the raw text decides the shape, so null for scaleAgents or [] for
// roomConfig is dropped. Other listed names pass with any JSON value, which is why the rewriters
// must cope with non-objects.
bool storable(std::string_view name, std::string_view raw) {
  if (std::find(kPatchableKeys.begin(), kPatchableKeys.end(), name) == kPatchableKeys.end()) return false;
  if (name == "printAgents" || name == "scaleAgents") return detail::startsWith(raw, '[');
  if (name == "stationProfiles" || name == "roomConfig") return detail::startsWith(raw, '{');
  return true;
}

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The member's string value, empty when absent or not a string.
std::string memberString(const Members& m, const std::string& name) {
  auto it = m.find(name);
  return it == m.end() ? "" : detail::stringOf(it->second);
}

// The raw texts of the elements of a JSON array; nullopt when raw is not one.
std::optional<std::vector<std::string>> arrayItems(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : v->Items()) {
    // Slicing the source by offsets keeps each element's own spelling, so elements that are not
    // rewritten later go out as they came in.
    out.emplace_back(raw.substr(item.SourceBegin(), item.SourceEnd() - item.SourceBegin()));
  }
  return out;
}

// A patched agent list carries whole elements, so each token has to be filled in here: the sent
// one, else the stored one of the same id and trimmed url, else empty. Text that is not an array
// comes back as it was.
std::string agentsWithSafeCredentials(std::string_view currentAgents, const std::string& patch) {
  auto items = arrayItems(patch);
  if (!items) return patch;
  std::map<std::string, Members> byID;
  if (auto current = arrayItems(currentAgents)) {
    for (const std::string& item : *current) {
      auto m = detail::objectMembers(item);
      if (!m) continue;
      const std::string id = memberString(*m, "id");
      // Assignment lets a later stored agent replace an earlier one with the same id. Agents
      // without an id cannot be matched and are left out.
      if (!id.empty()) byID[id] = std::move(*m);
    }
  }
  for (std::string& item : *items) {
    auto m = detail::objectMembers(item);
    if (!m) continue;
    std::string token = memberString(*m, "token");
    // The token is not trimmed, so " " counts as sent and is kept, while null, a number or an
    // absent member counts as not sent.
    if (token.empty()) {
      auto cur = byID.find(memberString(*m, "id"));
      const std::string currentURL = cur == byID.end() ? "" : trimmed(memberString(cur->second, "url"));
      // With an unknown id and no url both sides are empty and this branch is entered, hence the
      // second test for the end iterator before the stored token is read.
      if (trimmed(memberString(*m, "url")) == currentURL) {
        token = cur == byID.end() ? "" : memberString(cur->second, "token");
      }
    }
    (*m)["token"] = json::Quoted(token);
    item = detail::writeObject(*m);
  }
  return detail::writeArray(*items);
}

// An absent address counts as the stored one: only a sent, different address clears a secret.
std::string patchedAddress(const Members& m, const std::string& name, std::string_view stored) {
  auto it = m.find(name);
  if (it == m.end()) return trimmed(stored);
  return trimmed(detail::stringOf(it->second));
}

std::string hubWithSafeKey(const Hub& current, const std::string& patch) {
  auto m = detail::objectMembers(patch);
  if (!m) return patch;
  // The empty key has to be written out, because an absent one would let the merge keep the stored
  // key beside the new url. With an unchanged url the key stays as sent or absent.
  if (patchedAddress(*m, "url", current.URL) != trimmed(current.URL) && memberString(*m, "key").empty()) {
    (*m)["key"] = "\"\"";
  }
  return detail::writeObject(*m);
}

std::string interimWithSafePassword(const Interim& current, const std::string& patch) {
  auto m = detail::objectMembers(patch);
  if (!m) return patch;
  const bool urlChanged = patchedAddress(*m, "url", current.URL) != trimmed(current.URL);
  const bool emailChanged = patchedAddress(*m, "email", current.Email) != trimmed(current.Email);
  if ((urlChanged || emailChanged) && memberString(*m, "password").empty()) (*m)["password"] = "\"\"";
  if (urlChanged && memberString(*m, "sitePassword").empty()) (*m)["sitePassword"] = "\"\"";
  return detail::writeObject(*m);
}

bool isSchemeByte(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

}  // namespace

namespace detail {

std::string endpointKey(std::string_view url) {
  std::string_view t = text::TrimSpace(url);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  const std::size_t sep = t.find("://");
  bool scheme = sep != std::string_view::npos && sep > 0;
  // The flag also ends the loop, so the first unsuitable byte settles it: 1http fails at the
  // digit, and the whole text is then lowercased, path included.
  for (std::size_t i = 0; scheme && i < sep; ++i) scheme = isSchemeByte(t[i], i == 0);
  if (!scheme) return text::ToLower(t);
  const std::string_view afterScheme = t.substr(sep + 3);
  // Without a path, query or fragment the search gives npos; the clamp makes the rest an empty
  // string instead of an out-of-range substr.
  const std::size_t hostEnd = std::min(afterScheme.find_first_of("/?#"), afterScheme.size());
  return text::ToLower(t.substr(0, sep)) + "://" + text::ToLower(afterScheme.substr(0, hostEnd)) +
         std::string(afterScheme.substr(hostEnd));
}

}  // namespace detail

namespace {

// Builds a new object from chosen members, so "source", the removal flag and unknown names never
// get through. A listed member that is absent stays absent, and the merge then keeps its stored
// value.
std::string zeredivaWithSafeKey(const Zerediva& current, const std::string& patch) {
  auto m = detail::objectMembers(patch);
  if (!m) return patch;
  const std::string currentEndpoint = detail::endpointKey(current.APIBase);
  auto apiBase = m->find("apiBase");
  const std::string endpoint =
      apiBase != m->end() ? detail::endpointKey(detail::stringOf(apiBase->second)) : currentEndpoint;
  const std::string sent = trimmed(memberString(*m, "partnerApiKey"));
  auto removal = m->find("removePartnerApiKey");
  const bool remove = removal != m->end() && detail::isLiteral(removal->second, "true");
  std::string key;
  // A sent key is used even together with the removal flag; removal without one gives an empty
  // key. The flag counts only as the literal true, not as the string "true".
  if (remove || !sent.empty()) {
    key = sent;
  } else if (endpoint == currentEndpoint) {
    key = current.PartnerAPIKey;
  }
  Members out;
  out["partnerApiKey"] = json::Quoted(key);
  for (const char* name : {"apiBase", "catalogPath", "orderWindowDays"}) {
    if (auto it = m->find(name); it != m->end()) out[name] = it->second;
  }
  // Anything but a JSON boolean is left out, so "syncEnabled":"false" changes nothing.
  if (auto sync = m->find("syncEnabled");
      sync != m->end() && (detail::isLiteral(sync->second, "true") || detail::isLiteral(sync->second, "false"))) {
    out["syncEnabled"] = sync->second;
  }
  return detail::writeObject(out);
}

std::string qesAgentWithSafeToken(const QesAgent& current, const std::string& patch) {
  auto m = detail::objectMembers(patch);
  if (!m) return patch;
  auto url = m->find("url");
  const std::string patchURL = url != m->end() ? trimmed(detail::stringOf(url->second)) : trimmed(current.URL);
  std::string token = trimmed(memberString(*m, "token"));
  if (token.empty() && patchURL == trimmed(current.URL)) token = current.Token;
  Members out;
  out["token"] = json::Quoted(token);
  if (url != m->end()) out["url"] = url->second;
  return detail::writeObject(out);
}

}  // namespace

Result<std::map<std::string, std::string>> Sanitize(std::string_view patch, const Settings& current) {
  auto tree = json::Parse(patch);
  if (!tree) return Fail(apperr::Invalid("request.body_not_object").Wrap(tree.error()));
  if (!tree->IsObject()) {
    return Fail(
        apperr::Invalid("request.body_not_object")
            .Wrap(errors::Errorf("settings: the patch is a JSON %s, not an object", std::string(tree->KindName()))));
  }
  // Used below without a test of its own; it relies on the object check just above.
  auto members = detail::objectMembers(patch);
  std::map<std::string, std::string> out;
  for (auto& [name, raw] : *members) {
    if (storable(name, raw)) out.emplace(name, std::move(raw));
  }
  // The names were filtered first, so only values change here and the map keeps its keys.
  for (auto& [name, raw] : out) {
    if (name == "printAgents") {
      raw = agentsWithSafeCredentials(current.PrintAgents.text, raw);
    } else if (name == "scaleAgents") {
      raw = agentsWithSafeCredentials(detail::scaleAgentsArray(current, "settings"), raw);
    } else if (name == "hub") {
      raw = hubWithSafeKey(current.Hub, raw);
    } else if (name == "interim") {
      raw = interimWithSafePassword(current.Interim, raw);
    } else if (name == "zerediva") {
      raw = zeredivaWithSafeKey(current.Zerediva, raw);
    } else if (name == "qesAgent") {
      raw = qesAgentWithSafeToken(current.QesAgent, raw);
    }
  }
  return out;
}

}  // namespace veltrano::settings
