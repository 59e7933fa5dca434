/*
 * Declares the plug-in to its host and implements the settings routes, the storage codes and the
 * terminal label. A Terminal is a light bundle of the host, its collections and the file access,
 * built anew wherever a callback needs one, so lasting state lives in the collections. The label
 * path reads the settings, checks the order's value, obtains the order's storage code and packs
 * everything into the code text. Storage codes are kept as two documents, one leading from code to
 * order and one from order to code, which lets the event processing find the order again from what
 * the terminal reports.
 */
#include "server/plugins/pickup-terminal/terminal.h"

#include <array>
#include <chrono>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/codec.h"
#include "base/panic.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/internal/httpapi/response/response.h"
#include "server/plugin/answers.h"

namespace veltrano::plugins::pickupterminal {
namespace {

constexpr std::string_view kSettingsID = "settings";
constexpr std::string_view kStatusID = "last";
// Limits the search when codes become scarce: with half of the million codes taken, all eight
// draws miss about once in 256 labels.
constexpr int kCodeDraws = 8;
constexpr auto kYear = std::chrono::hours(24 * 365);

// ---- the settings answer ----

struct LastFileView {
  std::string name;
  response::Instant readAt;
  std::int64_t lines = 0;

  static void JsonFields(json::Fields<LastFileView>& f) {
    f.Field("name", &LastFileView::name);
    f.Field("readAt", &LastFileView::readAt);
    f.Field("lines", &LastFileView::lines);
  }
};

// The members have no omit flag, so a missing value is written as null and the page finds the same
// keys before and after the first pass.
struct StatusView {
  std::optional<response::Instant> checkedAt;
  std::optional<std::string> result;
  std::optional<LastFileView> lastFile;

  static void JsonFields(json::Fields<StatusView>& f) {
    f.Field("checkedAt", &StatusView::checkedAt);
    f.Field("result", &StatusView::result);
    f.Field("lastFile", &StatusView::lastFile);
  }
};

struct FolderCheckView {
  std::string result;

  static void JsonFields(json::Fields<FolderCheckView>& f) { f.Field("result", &FolderCheckView::result); }
};

struct SettingsAnswer {
  std::int64_t revision = 0;
  Settings settings;
  StatusView status;
  std::optional<FolderCheckView> folderCheck;  // after a change only

  static void JsonFields(json::Fields<SettingsAnswer>& f) {
    f.Field("revision", &SettingsAnswer::revision);
    f.Field("settings", &SettingsAnswer::settings);
    f.Field("status", &SettingsAnswer::status);
    f.Field("folderCheck", &SettingsAnswer::folderCheck, json::kOmitEmpty);
  }
};

// Members a request leaves out keep the defaults set here, so a change replaces the whole record
// and does not merge with the stored one.
struct SettingsChange {
  std::int64_t revision = 0;
  Settings settings;

  static void JsonFields(json::Fields<SettingsChange>& f) {
    f.Field("revision", &SettingsChange::revision);
    f.Field("settings", &SettingsChange::settings);
  }
};

// An empty result becomes null, which sets "no pass yet" apart from a result text.
StatusView ViewOf(const PassStatus& s) {
  StatusView v;
  v.checkedAt = plugin::InstantOrNil(s.CheckedAt);
  if (!s.Result.empty()) v.result = s.Result;
  if (s.LastFile) v.lastFile = LastFileView{s.LastFile->Name, response::Instant(s.LastFile->ReadAt), s.LastFile->Lines};
  return v;
}

// The answer of both routes: the settings with the status of the last pass ("last" may be missing).
void AnswerSettings(const Terminal& t, http::ResponseWriter& w, const Context& ctx, const tenant::ID& pharmacy,
                    std::int64_t revision, const Settings& s, std::optional<std::string> folderCheck) {
  PassStatus last;
  // A missing status is normal before the first pass: the empty PassStatus is then shown. Any
  // other error fails the whole answer.
  if (Error err = t.getJSON(ctx, pharmacy, t.status, kStatusID, last); err && !errors::Is(err, plugin::ErrNotFound)) {
    plugin::Fail(w, err);
    return;
  }
  SettingsAnswer answer{revision, s, ViewOf(last), std::nullopt};
  if (folderCheck) answer.folderCheck = FolderCheckView{std::move(*folderCheck)};
  plugin::JSON(w, 200, answer);
}

// ---- codes and the label ----

bool SixDigits(std::string_view s) {
  // The length is fixed so that codes with leading zeros, such as "000042", are recognised and
  // shorter numbers are not.
  return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The PZNs joined by single spaces, repeats dropped; empty as a whole when one of them could not stand
// in the terminal's code.
std::string PZNList(const std::vector<std::string>& pzns) {
  std::string out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& raw : pzns) {
    const std::string_view pzn = text::TrimSpace(raw);
    const bool printable =
        std::all_of(pzn.begin(), pzn.end(), [](char c) { return c > ' ' && c <= '~' && c != '<' && c != '>'; });
    // The space separates the entries, so it is refused inside one. A single unsuitable entry
    // blanks the list, which avoids a label that shows only part of the order. For example
    // "01234567", "01234567 " and "07654321" give "01234567 07654321".
    if (pzn.empty() || pzn.size() > 12 || !printable) return "";
    if (!seen.emplace(pzn).second) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(pzn);
  }
  return out;
}

plugin::Document TerminalLabel() {
  return plugin::Document{
      .Key = "terminal-label",
      .Caption = "Etikett Abholautomat",
      .Channels = {"pickup"},
      .Label = [](const Context& ctx, const plugin::DocumentOrder& order,
                  const plugin::Host& host) { return NewTerminal(host).label(ctx, order); },
  };
}

}  // namespace

// A stored record fills only one of the two members: "code-" documents carry the order, "order-"
// documents the code.
void CodeRecord::JsonFields(json::Fields<CodeRecord>& f) {
  f.Field("code", &CodeRecord::Code, json::kOmitEmpty);
  f.Field("order", &CodeRecord::Order, json::kOmitEmpty);
}

// Built once on first use and shared from then on. The collection names here must match those
// NewTerminal opens.
const std::shared_ptr<const plugin::Plugin>& Declaration() {
  static const std::shared_ptr<const plugin::Plugin> declared = plugin::Define(
      std::string(kPluginID), std::nullopt,
      {
          {.Name = "settings",
           .Class = plugin::DataClass::Encrypted,
           .Backup = plugin::CarryInBackups("the administrator's configuration of the terminal exists nowhere else"),
           .Retention = plugin::KeepForever("one document, current until the administrator changes it")},
          {.Name = "events",
           .Class = plugin::DataClass::Encrypted,
           .Backup = plugin::CarryInBackups("the terminal's file is deleted once read, so the log exists nowhere else"),
           .Retention = plugin::MaxAge(kYear)},
          {.Name = "codes",
           .Class = plugin::DataClass::Encrypted,
           .Backup = plugin::CarryInBackups("the code is on a box in the terminal and leads its events to the order"),
           .Retention = plugin::MaxAge(kYear)},
          {.Name = "claims",
           .Class = plugin::DataClass::Plain,
           .Backup = plugin::CarryInBackups("a restored log keeps its events, so their next claim must follow them"),
           .Retention = plugin::KeepForever("one document, rewritten with every claim")},
          {.Name = "status",
           .Class = plugin::DataClass::Plain,
           .Backup = plugin::OmitFromBackups("the next pass writes it again"),
           .Retention = plugin::MaxEntries(1)},
      },
      [](const plugin::Host& host) { return NewTerminal(host).routes(); },
      [](const plugin::Host& host) { return NewTerminal(host).administration(); },
      [](const plugin::Host& host) {
        // The job keeps the Terminal made when the job list is built, whereas the route and label
        // callbacks make theirs when they are called.
        return std::vector<plugin::Job>{
            {.Name = "read-event-file", .Run = [t = NewTerminal(host)](const Context& ctx) { return t.pass(ctx); }}};
      },
      {TerminalLabel()}, nullptr);
  return declared;
}

Terminal NewTerminal(const plugin::Host& host) {
  Terminal t;
  t.host = host;
  t.settings = host.Collection("settings");
  t.events = host.Collection("events");
  t.status = host.Collection("status");
  t.codes = host.Collection("codes");
  t.claims = host.Collection("claims");
  // The gate is shared by the whole process, so folder checks and other file work of all Terminals
  // that come from here go through the same one.
  t.files = &Files();
  t.fs = SystemFiles();
  return t;
}

// ---- settings ----

Result<std::pair<std::int64_t, Settings>> Terminal::loadSettings(const Context& ctx, const tenant::ID& pharmacy) const {
  Settings s;
  store::Record stored;
  if (Error err = getJSON(ctx, pharmacy, settings, kSettingsID, s, &stored)) {
    // Revision 0 stands for "nothing stored"; sent back with a change, it makes saveSettings
    // create the record.
    if (errors::Is(err, plugin::ErrNotFound)) return std::pair<std::int64_t, Settings>{0, Settings{}};
    return Fail(err);
  }
  return std::pair<std::int64_t, Settings>{stored.Version, std::move(s)};
}

Result<std::int64_t> Terminal::saveSettings(const Context& ctx, const tenant::ID& pharmacy, std::int64_t revision,
                                            const Settings& s) const {
  // The revision the client read must still be the stored one, or the put fails and the other
  // change survives. Negative revisions are treated as 0, so a client cannot pass one through to
  // the store.
  Result<store::Record> put =
      putJSON(ctx, pharmacy, settings, std::string(kSettingsID), s, revision > 0 ? revision : 0);
  if (!put) return Fail(put.error());
  return put->Version;
}

std::string Terminal::checkFolder(std::string_view folder) const {
  if (folder.empty()) return "not_configured";
  // The work owns copies of the file system handle and the path. After a timeout it may still be
  // running when this call has returned, and a view of the caller's string would then dangle.
  Result<FolderCheck> checked = files->Run<FolderCheck>(
      deadline, [fs = fs, dir = std::string(folder)]() -> Result<FolderCheck> { return CheckFolder(*fs, dir); });
  // Only a timeout is told apart; other errors of the access are reported as not writable.
  if (!checked)
    return errors::Is(checked.error(), kErrTimedOut) ? "timeout" : std::string(ToString(FolderCheck::NotWritable));
  return std::string(ToString(*checked));
}

std::vector<plugin::Route> Terminal::administration() const {
  // The handlers capture a copy, because they are used after this object may be gone.
  const Terminal t = *this;
  return {
      plugin::Route("GET", "/settings",
                    [t](http::ResponseWriter& w, http::Request& r) {
                      if (!r.URL.RawQuery.empty() || r.URL.ForceQuery) {
                        plugin::Fail(w, plugin::ErrInvalidParameter);
                        return;
                      }
                      const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
                      auto loaded = t.loadSettings(r.Context(), pharmacy);
                      if (!loaded) {
                        plugin::Fail(w, loaded.error());
                        return;
                      }
                      AnswerSettings(t, w, r.Context(), pharmacy, loaded->first, loaded->second, std::nullopt);
                    }),
      plugin::Route("PUT", "/settings",
                    [t](http::ResponseWriter& w, http::Request& r) {
                      SettingsChange change;
                      if (!plugin::Decode(w, r, change)) return;
                      // Must come before Validate: a file name of blanks becomes empty here and is
                      // then reported as required, and padded device codes would otherwise be
                      // refused for their spaces.
                      Normalise(change.settings);
                      if (Error err = Validate(change.settings)) {
                        plugin::Fail(w, err);
                        return;
                      }
                      const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
                      // Saved before the folder is examined, so a slow or unreachable share costs
                      // the administrator only the check and not the change.
                      auto saved = t.saveSettings(r.Context(), pharmacy, change.revision, change.settings);
                      if (!saved) {
                        plugin::Fail(w, saved.error());
                        return;
                      }
                      // The settings stay saved whatever the folder check finds.
                      AnswerSettings(t, w, r.Context(), pharmacy, *saved, change.settings,
                                     t.checkFolder(change.settings.Folder));
                    }),
  };
}

// ---- storage codes ----

Result<std::string> DrawCode() {
  // Rejection sampling: values at or above the largest multiple of a million below 2^32 are drawn again.
  constexpr std::uint64_t kCodes = 1'000'000;
  // This is 4,294,000,000. Without the cut, the remaining 967,296 values would make the codes
  // 000000 to 967295 slightly more likely than the others.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 32) / kCodes * kCodes;
  for (;;) {
    std::array<std::uint8_t, 4> b{};
    if (Error err = rand::Read(b)) return Fail(err);
    const std::uint64_t v =
        (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
    // Padded to six digits, so 42 becomes "000042"; orderOfCode ignores anything shorter.
    if (v < kLimit) return fmt::format("{:06d}", v % kCodes);
  }
}

// Uses the first 16 bytes of the SHA-256 digest, which gives "order-" and 32 hex digits whatever
// characters or length the order number has. Changing this scheme would hide the stored codes, and
// orders that already have one would be given another.
std::string OrderDocumentID(std::string_view order) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  if (EVP_Digest(order.data(), order.size(), md.data(), &n, EVP_sha256(), nullptr) != 1 || n != 32) {
    throw Panic("pickup-terminal: SHA-256 is not available");
  }
  return "order-" + codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md.data()), 16));
}

Result<Found> Terminal::codeOfOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const {
  CodeRecord r;
  if (Error err = getJSON(ctx, pharmacy, codes, OrderDocumentID(order), r)) {
    if (errors::Is(err, plugin::ErrNotFound)) return Found{};
    return Fail(err);
  }
  // A record without a code counts as not found, so callers need to look only at Exists.
  return Found{r.Code, !r.Code.empty()};
}

Result<Found> Terminal::orderOfCode(const Context& ctx, const tenant::ID& pharmacy, std::string_view value) const {
  // Other texts cannot be a storage code, so the store is not asked and no document ID is built
  // from them.
  if (!SixDigits(value)) return Found{};
  CodeRecord r;
  if (Error err = getJSON(ctx, pharmacy, codes, "code-" + std::string(value), r)) {
    if (errors::Is(err, plugin::ErrNotFound)) return Found{};
    return Fail(err);
  }
  return Found{r.Order, !r.Order.empty()};
}

Result<std::string> Terminal::orderOf(const Context& ctx, const tenant::ID& pharmacy, std::string_view orderField,
                                      std::string_view pickupCode) const {
  // The order field has precedence over the pickup code. If neither leads to an order, the field
  // itself is taken as the order number, which covers boxes labelled with the plain number.
  for (const std::string_view value : {orderField, pickupCode}) {
    Result<Found> found = orderOfCode(ctx, pharmacy, value);
    if (!found) return Fail(found.error());
    if (found->Exists) return found->Value;
  }
  return std::string(orderField);
}

Result<std::string> Terminal::storageCode(const Context& ctx, const tenant::ID& pharmacy,
                                          std::string_view order) const {
  Result<Found> known = codeOfOrder(ctx, pharmacy, order);
  if (!known) return Fail(known.error());
  // An order keeps its code, so printing the label again gives the same one.
  if (known->Exists) return known->Value;

  std::string code;
  // The code document is written first and only if it does not exist, which reserves the code. A
  // code already taken uses up a draw; any other error ends the search. Stopping after this step
  // leaves at worst an unused code, while the reverse order could hand out a code that leads to no
  // order.
  for (int draw = 0; draw < kCodeDraws && code.empty(); ++draw) {
    Result<std::string> drawn = DrawCode();
    if (!drawn) return Fail(drawn.error());
    Result<store::Record> put =
        putJSON(ctx, pharmacy, codes, "code-" + *drawn, CodeRecord{.Code = "", .Order = std::string(order)}, 0);
    if (put) {
      code = std::move(*drawn);
    } else if (!errors::Is(put.error(), plugin::ErrAlreadyExists) &&
               !errors::Is(put.error(), plugin::ErrVersionConflict)) {
      return Fail(put.error());
    }
  }
  if (code.empty()) return Fail(kErrNoFreeCode);

  // Also create-only: if two labels for one order are made at once, exactly one of them sets the
  // order's code.
  Result<store::Record> put =
      putJSON(ctx, pharmacy, codes, OrderDocumentID(order), CodeRecord{.Code = code, .Order = ""}, 0);
  if (put) return code;
  if (!errors::Is(put.error(), plugin::ErrAlreadyExists) && !errors::Is(put.error(), plugin::ErrVersionConflict)) {
    return Fail(put.error());
  }
  // Another label gave the order its code meanwhile: that one stands.
  (void)host.Documents().Delete(ctx, pharmacy, codes, "code-" + code);
  Result<Found> winner = codeOfOrder(ctx, pharmacy, order);
  if (!winner) return Fail(winner.error());
  return winner->Value;
}

// ---- the label ----

std::string MoneyText(double value) {
  if (value == 0) value = 0;  // -0.0 prints as 0,00
  const std::string fixed = fmt::format("{:.2f}", value);
  const std::size_t point = fixed.find('.');
  const std::string_view whole = std::string_view(fixed).substr(0, point);
  std::string out;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // Sets a dot wherever the number of digits left is a multiple of three: 1234567.5 gives
    // "1.234.567,50 EUR". The whole part must be digits only, which label ensures by refusing
    // negative and non-finite values.
    if (i > 0 && (whole.size() - i) % 3 == 0) out.push_back('.');
    out.push_back(whole[i]);
  }
  return out + "," + fixed.substr(point + 1) + " EUR";
}

std::optional<std::int64_t> Cents(double value) {
  // Rounding is needed because 19.99 * 100 is slightly below 1999 in binary and a plain cast would
  // give 1998. The range is checked before the cast, since converting a value that does not fit is
  // undefined.
  const double cents = std::round(value * 100);
  // 2^63 is the first value past the range; every double below it converts exactly.
  if (!std::isfinite(cents) || cents >= 0x1p63 || cents < -0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(cents);
}

// The fields are found by position, so the empty brackets must stay. A bracket inside a value
// would shift the fields after it; CodeText and PZNList keep such characters out.
std::string CodePayload(std::string_view customerNumber, std::string_view customerName, std::string_view code,
                        std::string_view pzns, std::string_view cents) {
  return fmt::format("<<PTDMC><{}><><{}><><><><><><{}><{}><{}><PTDMC>>", customerNumber, customerName, code, pzns,
                     cents);
}

Result<plugin::Label> Terminal::label(const Context& ctx, const plugin::DocumentOrder& order) const {
  const tenant::ID pharmacy = plugin::PharmacyOf(ctx);
  auto loaded = loadSettings(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  const Settings& s = loaded->second;
  // All refusals that depend on settings or order value come before storageCode, so a label that
  // cannot be printed does not use up a code.
  if (s.CustomerNumber.empty() || s.CustomerName.empty()) return Fail(plugin::ErrNotConfigured);
  if (!order.ValueKnown || !std::isfinite(order.Value) || order.Value < 0) return Fail(plugin::ErrLabelValueUnknown);
  const std::optional<std::int64_t> cents = Cents(order.Value);
  if (!cents) return Fail(plugin::ErrLabelValueUnknown);
  // An empty list does not stop the label; its field in the code just stays empty.
  const std::string pzns = PZNList(order.PZNs);
  Result<std::string> code = storageCode(ctx, pharmacy, order.Number);
  if (!code) return Fail(code.error());
  // The value appears twice from the same number: 19.99 is printed as "19,99 EUR" and encoded as
  // "1999".
  return plugin::Label{
      .Title = "Abholautomat",
      .Fields = {{"Reservierungsnummer", order.Number},
                 {"Einlagerungscode", *code},
                 {"Bestellwert", MoneyText(order.Value)}},
      .Code = CodePayload(s.CustomerNumber, s.CustomerName, *code, pzns, std::to_string(*cents)),
  };
}

}  // namespace veltrano::plugins::pickupterminal
