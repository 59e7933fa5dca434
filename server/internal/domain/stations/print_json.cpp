/*
 * Writes print profiles as JSON and reads them back by two separate paths. EncodePrintProfile and
 * the encoding of records share to_json, so both produce the same text. DecodePrintProfile parses
 * a whole text and looks up the members it knows by hand through readConfig, passing over the
 * rest. from_json instead walks the members in their order, updates an existing profile in place
 * and lets the decoder's options decide about unknown ones. A change to the form has to be made in
 * both readers.
 */
#include <charconv>

#include "base/format.h"
#include "base/json/record.h"
#include "server/internal/domain/stations/print.h"

namespace veltrano::stations {
namespace {

// The member a decoder of named fields would fill: names compare without regard to case, the last wins.
const json::Value* member(const json::Value& object, std::string_view name) {
  const json::Value* found = object.Find(name);
  if (found != nullptr) return found;
  const std::string folded = json::FoldName(name);
  for (const json::Member& m : object.Members()) {
    // There is no early exit, so among differently cased spellings the last one counts.
    if (json::FoldName(m.name) == folded) found = &m.value;
  }
  return found;
}

Error malformedProfile(std::string_view what) { return errors::Errorf("stations: print profile: %s", what); }

// The bound is the range of the enums' underlying type, so the cast loses nothing: 256 is refused
// instead of becoming 0.
Result<std::uint8_t> smallNumber(const json::Value& v, std::string_view name) {
  auto n = v.Uint64();
  if (!n || *n > 0xff) return Fail(malformedProfile(Sprintf("%s is not a number from 0 to 255", name)));
  return static_cast<std::uint8_t>(*n);
}

Result<std::string> text(const json::Value& v, std::string_view name) {
  if (!v.IsString()) return Fail(malformedProfile(Sprintf("%s is not a string", name)));
  return v.Text();
}

// Starts from the inheriting zero values and overwrites only members that are present and not
// null. A null configuration therefore equals an empty object.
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
    // A number without an enumerator is kept as it is; AcceptPrintProfile is where a paper such as
    // 11 gets refused.
    if (std::string_view(name) == "Paper") c.Paper = static_cast<PaperSize>(*n);
    if (std::string_view(name) == "Scale") c.Scale = static_cast<PrintScale>(*n);
    if (std::string_view(name) == "Orientation") c.Orientation = static_cast<PrintOrientation>(*n);
  }
  return c;
}

}  // namespace

// The order here is the order of the members in the written text. readConfig repeats the names, so
// a new or renamed field needs a change there too.
void PrintConfig::JsonFields(json::Fields<PrintConfig>& f) {
  f.Field("DeviceMedia", &PrintConfig::DeviceMedia);
  f.Field("Printer", &PrintConfig::Printer);
  f.Field("Paper", &PrintConfig::Paper);
  f.Field("Scale", &PrintConfig::Scale);
  f.Field("Orientation", &PrintConfig::Orientation);
}

std::string EncodePrintProfile(const PrintProfile& profile) {
  json::Writer w;
  to_json(w, profile);
  return w.Take();
}

void to_json(json::Writer& w, const PrintProfile& profile) {
  w.BeginObject();
  w.Key("Default");
  json::Encode(w, profile.Default);
  w.Key("Documents");
  // An absent map becomes null and an empty one {}, so the difference survives a round trip.
  if (!profile.Documents) {
    w.Null();
  } else {
    // Keys in the order of their decimal text, as the stored files have them.
    std::map<std::string, const PrintConfig*> ordered;
    // As text "10" sorts before "8", where numbers would put 8 first. The pointers refer into
    // profile, which stays unchanged while they are used.
    for (const auto& [d, c] : *profile.Documents) ordered[Sprintf("%d", static_cast<int>(d))] = &c;
    w.BeginObject();
    for (const auto& [key, c] : ordered) {
      w.Key(key);
      json::Encode(w, *c);
    }
    w.EndObject();
  }
  w.EndObject();
}

// Null leaves the profile as it was, and absent members keep their earlier values. After an error,
// the members read before it have already been applied.
Error from_json(const json::Value& j, PrintProfile& profile, json::Decoder& d) {
  if (j.IsNull()) return Error();
  if (!j.IsObject()) return d.TypeError(j, "PrintProfile");
  for (const json::Member& m : j.Members()) {
    const std::string folded = json::FoldName(m.name);
    if (folded == json::FoldName("Default")) {
      d.Push(m.name);
      Error err = d.Decode(m.value, profile.Default);
      // Pop comes before the error check so that each Push is matched on the failing path too.
      d.Pop();
      if (err) return err;
    } else if (folded == json::FoldName("Documents")) {
      if (m.value.IsNull()) {
        profile.Documents.reset();
        continue;
      }
      if (!m.value.IsObject()) return d.TypeError(m.value, "map[Document]PrintConfig");
      // An existing map is kept and merged key by key, while null above drops it.
      if (!profile.Documents) profile.Documents.emplace();
      for (const json::Member& doc : m.value.Members()) {
        unsigned n = 0;
        // Reading an unsigned number accepts no sign, so "-1" fails at once; "12x" stops before
        // the x and fails the end check. "01" passes and means the same document as "1".
        auto [end, ec] = std::from_chars(doc.name.data(), doc.name.data() + doc.name.size(), n);
        if (doc.name.empty() || ec != std::errc() || end != doc.name.data() + doc.name.size() || n > 0xff) {
          return d.TypeErrorText("number " + doc.name, "Document");
        }
        PrintConfig c;
        d.Push(doc.name);
        Error err = d.Decode(doc.value, c);
        d.Pop();
        if (err) return err;
        (*profile.Documents)[static_cast<Document>(n)] = std::move(c);
      }
    } else if (d.Options().disallow_unknown_fields) {
      return d.UnknownField(m.name);
    }
  }
  return Error();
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
  // Created before the loop so that an empty object gives an empty map rather than no map.
  p.Documents.emplace();
  for (const json::Member& m : docs->Members()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(m.name.data(), m.name.data() + m.name.size(), value);
    if (ec != std::errc() || end != m.name.data() + m.name.size() || m.name.empty() || value > 0xff) {
      return Fail(malformedProfile(Sprintf("document key %q is not a number from 0 to 255", m.name)));
    }
    // A document whose value is null still gets an entry, with every setting inheriting.
    auto c = readConfig(m.value);
    if (!c) return Fail(c.error());
    (*p.Documents)[static_cast<Document>(value)] = std::move(*c);
  }
  return p;
}

}  // namespace veltrano::stations
