#include <charconv>

#include "base/format.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "server/internal/domain/stations/print.h"

namespace veltrano::stations {
namespace {

void writeConfig(json::Writer& w, const PrintConfig& c) {
  w.BeginObject();
  w.Key("DeviceMedia");
  w.String(c.DeviceMedia);
  w.Key("Printer");
  w.String(c.Printer);
  w.Key("Paper");
  w.Uint(static_cast<std::uint64_t>(c.Paper));
  w.Key("Scale");
  w.Uint(static_cast<std::uint64_t>(c.Scale));
  w.Key("Orientation");
  w.Uint(static_cast<std::uint64_t>(c.Orientation));
  w.EndObject();
}

// The member a decoder of named fields would fill: names compare without regard to case, the last wins.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* found = object.Find(name);
  if (found != nullptr) return found;
  const std::string folded = json::FoldName(name);
  for (const json::Member& m : object.Members()) {
    if (json::FoldName(m.name) == folded) found = &m.value;
  }
  return found;
}

Error malformedProfile(std::string_view what) { return errors::Errorf("stations: print profile: %s", what); }

Result<std::uint8_t> smallNumber(const json::Value& v, std::string_view name) {
  auto n = v.Uint64();
  if (!n || *n > 0xff) return Fail(malformedProfile(Sprintf("%s is not a number from 0 to 255", name)));
  return static_cast<std::uint8_t>(*n);
}

Result<std::string> text(const json::Value& v, std::string_view name) {
  if (!v.IsString()) return Fail(malformedProfile(Sprintf("%s is not a string", name)));
  return v.Text();
}

Result<PrintConfig> readConfig(const json::Value& v) {
  PrintConfig c;
  if (v.IsNull()) return c;
  if (!v.IsObject()) return Fail(malformedProfile("a print configuration is not an object"));
  for (const char* name : {"DeviceMedia", "Printer"}) {
    const json::Value* m = member(v, name);
    if (m == nullptr || m->IsNull()) continue;
    auto s = text(*m, name);
    if (!s) return Fail(s.error());
    (std::string_view(name) == "Printer" ? c.Printer : c.DeviceMedia) = std::move(*s);
  }
  for (const char* name : {"Paper", "Scale", "Orientation"}) {
    const json::Value* m = member(v, name);
    if (m == nullptr || m->IsNull()) continue;
    auto n = smallNumber(*m, name);
    if (!n) return Fail(n.error());
    if (std::string_view(name) == "Paper") c.Paper = static_cast<PaperSize>(*n);
    if (std::string_view(name) == "Scale") c.Scale = static_cast<PrintScale>(*n);
    if (std::string_view(name) == "Orientation") c.Orientation = static_cast<PrintOrientation>(*n);
  }
  return c;
}

}  // namespace

std::string EncodePrintProfile(const PrintProfile& profile) {
  json::Writer w;
  w.BeginObject();
  w.Key("Default");
  writeConfig(w, profile.Default);
  w.Key("Documents");
  if (!profile.Documents) {
    w.Null();
  } else {
    // Keys in the order of their decimal text, as the stored files have them.
    std::map<std::string, const PrintConfig*> ordered;
    for (const auto& [d, c] : *profile.Documents) ordered[Sprintf("%d", static_cast<int>(d))] = &c;
    w.BeginObject();
    for (const auto& [key, c] : ordered) {
      w.Key(key);
      writeConfig(w, *c);
    }
    w.EndObject();
  }
  w.EndObject();
  return w.Take();
}

Result<PrintProfile> DecodePrintProfile(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return Fail(errors::Errorf("stations: print profile: %w", parsed.error()));
  if (!parsed->IsObject()) return Fail(malformedProfile("not an object"));
  PrintProfile p;
  if (const json::Value* d = member(*parsed, "Default")) {
    auto c = readConfig(*d);
    if (!c) return Fail(c.error());
    p.Default = std::move(*c);
  }
  const json::Value* docs = member(*parsed, "Documents");
  if (docs == nullptr || docs->IsNull()) return p;
  if (!docs->IsObject()) return Fail(malformedProfile("Documents is not an object"));
  p.Documents.emplace();
  for (const json::Member& m : docs->Members()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(m.name.data(), m.name.data() + m.name.size(), value);
    if (ec != std::errc() || end != m.name.data() + m.name.size() || m.name.empty() || value > 0xff) {
      return Fail(malformedProfile(Sprintf("document key %q is not a number from 0 to 255", m.name)));
    }
    auto c = readConfig(m.value);
    if (!c) return Fail(c.error());
    (*p.Documents)[static_cast<Document>(value)] = std::move(*c);
  }
  return p;
}

}  // namespace veltrano::stations
