/*
 * Checks, writes and reads the JSON of a request to list ports or sniff one, and of the result
 * that answers it. Parsing and validity are separate steps: ParseRequest and ParseResult check
 * kinds of value, and a caller has to ask Valid about ranges and about members that fit the
 * action. A Result is a Request with the answer added, so the shared members go through the same
 * helpers for both. Decoding walks the parsed tree with one Decoder, whose first error ends the
 * walk. The to_json and from_json functions wrap the same code for values inside larger documents.
 */
#include "server/internal/scalecommission/scalecommission.h"

#include <functional>

#include "base/json/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text.h"

namespace veltrano::scalecommission {
namespace {

// Limits on strings count bytes, not characters: 512 two-byte letters already fill a port name.
// Limits on lists count entries.
constexpr std::size_t kMaxPortName = 1024;
constexpr std::size_t kMaxPorts = 128;
constexpr std::size_t kMaxDescription = 4096;
constexpr std::int64_t kMaxScore = 1000;
constexpr std::size_t kMaxResults = 64;
constexpr std::size_t kMaxDialect = 64;
constexpr std::int64_t kMaxBaudRate = 4'000'000;
constexpr std::size_t kMaxProbe = 64;
constexpr std::size_t kMaxCommandHex = 256;
constexpr std::int64_t kMaxBytes = 2048;
constexpr std::size_t kMaxText = 600;
constexpr std::size_t kMaxHex = 1800;
constexpr std::size_t kMaxLines = 10;
constexpr std::size_t kMaxLine = 2048;
constexpr std::size_t kMaxError = 4096;

// C0 controls, DEL and the C1 controls.
bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool ValidPort(std::string_view p) {
  if (p.empty() || p.size() > kMaxPortName) return false;
  // Equal lengths mean that nothing was trimmed, so a space inside the name passes and one at
  // either end does not.
  if (text::TrimSpace(p).size() != p.size()) return false;
  // Has to come before the loop, which trusts each decoded size to step to the next character.
  if (!text::ValidUTF8(p)) return false;
  for (std::size_t i = 0; i < p.size();) {
    // Looks at characters, not bytes, because the C1 controls take two bytes in UTF-8: U+0085 is
    // C2 85, but byte 85 also ends the harmless letter U+00C5.
    const auto d = text::DecodeRune(p, i);
    if (IsControl(d.rune)) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

// The match is exact, case included. It applies to requests; a report's dialect is checked for
// length and for fitting the outcome.
bool KnownDialect(std::string_view d) { return d == "mtsics" || d == "kcp" || d == "pnj"; }

// Each member is held to its own range; Bytes is not compared with the lengths of Text or Hex.
bool ValidSniffResult(const SniffResult& r) {
  if (r.BaudRate < 1 || r.BaudRate > kMaxBaudRate) return false;
  if (r.Probe.size() > kMaxProbe || r.CommandHex.size() > kMaxCommandHex) return false;
  if (r.Bytes < 0 || r.Bytes > kMaxBytes) return false;
  if (r.Text.size() > kMaxText || r.Hex.size() > kMaxHex) return false;
  if (r.Lines.size() > kMaxLines) return false;
  for (const auto& line : r.Lines) {
    if (line.size() > kMaxLine) return false;
  }
  return r.Error.size() <= kMaxError;
}

bool ValidPortCandidate(const Port& p) {
  if (!ValidPort(p.Device) || p.Description.size() > kMaxDescription) return false;
  if (p.Score < 0 || p.Score > kMaxScore) return false;
  // The flag must agree with the score: a score of 0 marked usable is refused, and so is a score
  // of 5 marked unusable.
  return p.Usable == (p.Score > 0);
}

}  // namespace

bool Request::Valid() const {
  // Listing takes no parameters, so a leftover one makes the request invalid instead of being
  // ignored.
  if (Action == kActionPorts) return Port.empty() && !SBIOnly && Dialect.empty();
  if (Action == kActionSniff) {
    if (!ValidPort(Port)) return false;
    // Without a dialect, SBIOnly may be either true or false.
    if (Dialect.empty()) return true;
    // A named dialect and SBIOnly exclude each other.
    return KnownDialect(Dialect) && !SBIOnly;
  }
  return false;
}

// The outcome decides which other members may be set, so a report cannot claim silence and still
// name a dialect.
bool Report::valid() const {
  if (!ValidPort(Port) || Results.size() > kMaxResults || Dialect.size() > kMaxDialect) return false;
  if (Outcome == kOutcomeNoise || Outcome == kOutcomeSilent) {
    if (BaudRate != 0 || !Dialect.empty()) return false;
  } else if (Outcome == kOutcomeMatched) {
    // A match has to say what was matched: a rate in range and a dialect that is not empty.
    if (BaudRate < 1 || BaudRate > kMaxBaudRate || Dialect.empty()) return false;
  } else {
    return false;
  }
  for (const auto& r : Results) {
    if (!ValidSniffResult(r)) return false;
  }
  return true;
}

bool Result::Valid() const {
  // The qualified name is needed: a plain Valid() would call this method again without end.
  if (!Request::Valid()) return false;
  if (Action == kActionSniff) {
    // Tests presence, not content, so even an empty port list is wrong in the answer to a sniff.
    if (Ports.has_value()) return false;
    // The report must be about the very port that was asked for, compared byte for byte.
    return Report.has_value() && Report->Port == Request::Port && Report->valid();
  }
  // "ports"
  if (Report.has_value()) return false;
  // No list means that no ports were found: ToJSON leaves out an empty list, so such a result
  // comes back without one and must still be valid.
  if (!Ports.has_value()) return true;
  if (Ports->size() > kMaxPorts) return false;
  for (const auto& p : *Ports) {
    if (!ValidPortCandidate(p)) return false;
  }
  return true;
}

// ---- JSON ----

namespace {

// Members at their empty or false value are left out, and the decoder's untouched fields stand for
// them on the way back. The action is written even when empty.
void WriteRequestMembers(json::Writer& w, const Request& r) {
  w.Key("action");
  w.String(r.Action);
  if (!r.Port.empty()) {
    w.Key("port");
    w.String(r.Port);
  }
  if (r.SBIOnly) {
    w.Key("sbiOnly");
    w.Bool(true);
  }
  if (!r.Dialect.empty()) {
    w.Key("dialect");
    w.String(r.Dialect);
  }
}

void WriteStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// Unlike the request's members, these are all written, empty strings and zeros included.
void WriteReport(json::Writer& w, const Report& r) {
  w.BeginObject();
  w.Key("port");
  w.String(r.Port);
  w.Key("outcome");
  w.String(r.Outcome);
  w.Key("baudRate");
  w.Int(r.BaudRate);
  w.Key("dialect");
  w.String(r.Dialect);
  w.Key("results");
  w.BeginArray();
  for (const auto& s : r.Results) {
    w.BeginObject();
    w.Key("baudRate");
    w.Int(s.BaudRate);
    w.Key("probe");
    w.String(s.Probe);
    w.Key("commandHex");
    w.String(s.CommandHex);
    w.Key("bytes");
    w.Int(s.Bytes);
    w.Key("text");
    w.String(s.Text);
    w.Key("hex");
    w.String(s.Hex);
    w.Key("lines");
    WriteStrings(w, s.Lines);
    w.Key("readable");
    w.Bool(s.Readable);
    w.Key("error");
    w.String(s.Error);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

// Decoding: one step per member, with the path for the error of a mistyped value.
class Decoder {
 public:
  // Holds the first failure. Members and the list loops test it before going on, and the parse
  // functions return it after the walk.
  Error err;

  // Builds the error without storing it; the caller puts it in err. A number also shows its text,
  // which tells 1.5 given for an int from a value of another kind.
  Error Mismatch(const json::Value& v, std::string type, std::string record) {
    std::string what(v.KindName());
    if (v.IsNumber()) what += " " + v.Text();
    return MakeError<json::UnmarshalTypeError>(std::move(what), std::move(type), std::move(record), path_);
  }

  // Calls field(name, value) for each member of obj in document order, with the path kept.
  void Members(const json::Value& obj, const std::function<void(const std::string&, const json::Value&)>& field) {
    for (const auto& m : obj.Members()) {
      if (err) return;
      // Pushed for the time of the call, so a mistyped value deep down gets the full path, such as
      // report, results, baudRate. Array positions are not part of it.
      path_.push_back(m.name);
      field(m.name, m.value);
      path_.pop_back();
    }
  }

  void String(const json::Value& v, std::string& out, const char* record) {
    // Null leaves the target as it was, so the member counts as not given; Bool and Int do the
    // same.
    if (v.IsNull()) return;
    if (!v.IsString()) {
      err = Mismatch(v, "string", record);
      return;
    }
    out = v.Text();
  }
  void Bool(const json::Value& v, bool& out, const char* record) {
    if (v.IsNull()) return;
    if (!v.IsBool()) {
      err = Mismatch(v, "bool", record);
      return;
    }
    out = v.AsBool();
  }
  void Int(const json::Value& v, std::int64_t& out, const char* record) {
    if (v.IsNull()) return;
    if (!v.IsNumber()) {
      err = Mismatch(v, "int", record);
      return;
    }
    auto n = v.Int64();
    // A number that cannot be had as a 64-bit integer is reported like a wrong kind, not rounded.
    if (!n) {
      err = Mismatch(v, "int", record);
      return;
    }
    out = *n;
  }
  void Strings(const json::Value& v, std::vector<std::string>& out, const char* record) {
    if (v.IsNull()) {
      // Here null empties the list, while null for a single value leaves it alone.
      out.clear();
      return;
    }
    if (!v.IsArray()) {
      err = Mismatch(v, "[]string", record);
      return;
    }
    out.clear();
    for (const auto& item : v.Items()) {
      std::string s;
      // A null item leaves s empty, so ["a", null] gives two entries, the second an empty string.
      String(item, s, record);
      if (err) return;
      out.push_back(std::move(s));
    }
  }
  // False has two meanings: with err set the kind was wrong, without it the value was null and the
  // caller just skips it.
  bool Object(const json::Value& v, const char* type, const char* record) {
    if (v.IsObject()) return true;
    if (!v.IsNull()) err = Mismatch(v, type, record);
    return false;
  }

 private:
  std::vector<std::string> path_;
};

// The member name matched exactly, else without regard to case.
bool Named(const std::string& member, std::string_view field) {
  // Since case is ignored, "port" and "Port" in one object reach the same field, and the later
  // string replaces the earlier.
  return member == field || json::FoldName(member) == json::FoldName(field);
}

// The return value says whether the name belongs to a request, not whether its value was well
// typed; that is left in the decoder's err. The record name goes into errors, so a result's
// members are reported under "Result".
bool DecodeRequestMember(Decoder& d, const std::string& name, const json::Value& v, Request& r, const char* record) {
  if (Named(name, "action")) {
    d.String(v, r.Action, record);
  } else if (Named(name, "port")) {
    d.String(v, r.Port, record);
  } else if (Named(name, "sbiOnly")) {
    d.Bool(v, r.SBIOnly, record);
  } else if (Named(name, "dialect")) {
    d.String(v, r.Dialect, record);
  } else {
    return false;
  }
  return true;
}

void DecodeSniffResult(Decoder& d, const json::Value& v, SniffResult& s) {
  if (!d.Object(v, "SniffResult", "Report")) return;
  d.Members(v, [&](const std::string& name, const json::Value& m) {
    constexpr const char* rec = "SniffResult";
    if (Named(name, "baudRate"))
      d.Int(m, s.BaudRate, rec);
    else if (Named(name, "probe"))
      d.String(m, s.Probe, rec);
    else if (Named(name, "commandHex"))
      d.String(m, s.CommandHex, rec);
    else if (Named(name, "bytes"))
      d.Int(m, s.Bytes, rec);
    else if (Named(name, "text"))
      d.String(m, s.Text, rec);
    else if (Named(name, "hex"))
      d.String(m, s.Hex, rec);
    else if (Named(name, "lines"))
      d.Strings(m, s.Lines, rec);
    else if (Named(name, "readable"))
      d.Bool(m, s.Readable, rec);
    else if (Named(name, "error"))
      d.String(m, s.Error, rec);
  });
}

void DecodeReport(Decoder& d, const json::Value& v, std::optional<Report>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  if (!d.Object(v, "Report", "Result")) return;
  // A report begun by an earlier member of the same name is kept and added to, not started afresh.
  if (!out) out.emplace();
  Report& r = *out;
  d.Members(v, [&](const std::string& name, const json::Value& m) {
    constexpr const char* rec = "Report";
    if (Named(name, "port"))
      d.String(m, r.Port, rec);
    else if (Named(name, "outcome"))
      d.String(m, r.Outcome, rec);
    else if (Named(name, "baudRate"))
      d.Int(m, r.BaudRate, rec);
    else if (Named(name, "dialect"))
      d.String(m, r.Dialect, rec);
    else if (Named(name, "results")) {
      if (m.IsNull()) {
        r.Results.clear();
      } else if (!m.IsArray()) {
        d.err = d.Mismatch(m, "[]SniffResult", rec);
      } else {
        // All entries are created first with default values, so a null item keeps its place as an
        // empty result.
        r.Results.assign(m.Items().size(), SniffResult{});
        for (std::size_t i = 0; i < m.Items().size() && !d.err; ++i) DecodeSniffResult(d, m.Items()[i], r.Results[i]);
      }
    }
  });
}

void DecodePorts(Decoder& d, const json::Value& v, std::optional<std::vector<Port>>& out) {
  if (v.IsNull()) {
    out.reset();
    return;
  }
  if (!v.IsArray()) {
    d.err = d.Mismatch(v, "[]Port", "Result");
    return;
  }
  // The list is replaced as a whole, so a repeated "ports" member leaves nothing of the first.
  out.emplace(v.Items().size());
  for (std::size_t i = 0; i < v.Items().size() && !d.err; ++i) {
    const json::Value& item = v.Items()[i];
    Port& p = (*out)[i];
    // A null item stays in the list as a default port; a wrong kind sets err, which ends the loop.
    if (!d.Object(item, "Port", "Result")) continue;
    d.Members(item, [&](const std::string& name, const json::Value& m) {
      constexpr const char* rec = "Port";
      if (Named(name, "device"))
        d.String(m, p.Device, rec);
      else if (Named(name, "description"))
        d.String(m, p.Description, rec);
      else if (Named(name, "score"))
        d.Int(m, p.Score, rec);
      else if (Named(name, "usable"))
        d.Bool(m, p.Usable, rec);
    });
  }
}

veltrano::Result<json::Value> ParseTop(std::string_view text, const char* type) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  // Null passes as well as an object, and the callers then return a record with its default
  // values.
  if (!doc->IsObject() && !doc->IsNull()) {
    Decoder d;
    return Fail(d.Mismatch(*doc, type, ""));
  }
  return doc;
}

}  // namespace

std::string ToJSON(const Request& r) {
  json::Writer w;
  w.BeginObject();
  WriteRequestMembers(w, r);
  w.EndObject();
  return w.Take();
}

std::string ToJSON(const Result& r) {
  json::Writer w;
  w.BeginObject();
  WriteRequestMembers(w, r);
  // An empty list is written like a missing one, so the difference is lost on the way;
  // Result::Valid accepts both for the ports action.
  if (r.Ports && !r.Ports->empty()) {
    w.Key("ports");
    w.BeginArray();
    for (const auto& p : *r.Ports) {
      w.BeginObject();
      w.Key("device");
      w.String(p.Device);
      w.Key("description");
      w.String(p.Description);
      w.Key("score");
      w.Int(p.Score);
      w.Key("usable");
      w.Bool(p.Usable);
      w.EndObject();
    }
    w.EndArray();
  }
  if (r.Report) {
    w.Key("report");
    WriteReport(w, *r.Report);
  }
  w.EndObject();
  return w.Take();
}

// Members with unknown names are skipped, as the helper's answer is dropped here. Success means
// well-typed JSON, not a valid request: null gives a default one.
veltrano::Result<Request> ParseRequest(std::string_view text) {
  auto doc = ParseTop(text, "Request");
  if (!doc) return Fail(doc.error());
  Request r;
  Decoder d;
  if (doc->IsObject()) {
    d.Members(*doc,
              [&](const std::string& name, const json::Value& m) { DecodeRequestMember(d, name, m, r, "Request"); });
  }
  if (d.err) return Fail(d.err);
  return r;
}

veltrano::Result<Result> ParseResult(std::string_view text) {
  auto doc = ParseTop(text, "Result");
  if (!doc) return Fail(doc.error());
  Result r;
  Decoder d;
  if (doc->IsObject()) {
    d.Members(*doc, [&](const std::string& name, const json::Value& m) {
      // The shared members are tried first; what the helper does not know is then matched against
      // the two members of the answer, and other names are skipped.
      if (DecodeRequestMember(d, name, m, r, "Result")) return;
      if (Named(name, "ports"))
        DecodePorts(d, m, r.Ports);
      else if (Named(name, "report"))
        DecodeReport(d, m, r.Report);
    });
  }
  if (d.err) return Fail(d.err);
  return r;
}

void to_json(json::Writer& w, const Request& r) { w.Raw(ToJSON(r)); }

veltrano::Error from_json(const json::Value& j, Request& r, json::Decoder& d) {
  // Parses the value's own text again with a new decoder, so paths in errors start at this value
  // and not at the enclosing document.
  auto parsed = ParseRequest(d.RawText(j));
  if (!parsed) return parsed.error();
  // Assigned after the parse has succeeded, so on an error the caller's request is unchanged.
  r = std::move(*parsed);
  return veltrano::Error();
}

void to_json(json::Writer& w, const Result& r) { w.Raw(ToJSON(r)); }

veltrano::Error from_json(const json::Value& j, Result& r, json::Decoder& d) {
  auto parsed = ParseResult(d.RawText(j));
  if (!parsed) return parsed.error();
  // As with requests, a failed parse leaves the target untouched, ports and report included.
  r = std::move(*parsed);
  return veltrano::Error();
}

}  // namespace veltrano::scalecommission
