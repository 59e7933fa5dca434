/*
 * Turns files named by settings into secrets and release accounts, hands out the telemedicine
 * login, and checks the host name before it is reported. Much of the code serves error messages:
 * accounts are decoded one at a time, and when a value has the wrong type a small scanner walks
 * the JSON text again to find where it stands. That position travels in a typeAt error from
 * typeError through decodeAccounts to jsonPositionOf, which puts it into words. The scanner does
 * no checking of its own and relies on text the parser has already accepted.
 */
#include "server/app/common/secrets.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/json/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/text.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kReleaseAccountsKey = "VELTRANO_RELEASE_ACCOUNTS_FILE";

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open %s: %s", path, std::string(std::strerror(errno))));
  std::ostringstream s;
  // For an empty file this sets the fail bit on s, not on in, so s must not be tested for errors;
  // the result is an empty string.
  s << in.rdbuf();
  if (in.bad()) return Fail(errors::Errorf("read %s: %s", path, std::string(std::strerror(errno))));
  return s.str();
}

// Removes spaces, tabs and line ends at both ends and keeps those inside. For two spaces, "s3cr3t"
// and a line end, b is 2 and the last kept index 7, which gives 6 characters. Text with nothing
// else in it gives an empty view.
std::string_view trimLine(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One entry of the accounts file. An entry that leaves out active counts as inactive, and the
// empty strings of other missing members are not checked here.
struct releaseAccount {
  std::string userId, username, displayName, role, pharmacyId, password;
  bool active = false;
  static void JsonFields(json::Fields<releaseAccount>& f) {
    f.Field("userId", &releaseAccount::userId);
    f.Field("username", &releaseAccount::username);
    f.Field("displayName", &releaseAccount::displayName);
    f.Field("role", &releaseAccount::role);
    f.Field("pharmacyId", &releaseAccount::pharmacyId);
    f.Field("password", &releaseAccount::password);
    f.Field("active", &releaseAccount::active);
  }
};

// A value of the wrong type with where the decoder stood.
class typeAt final : public ErrorNode {
 public:
  typeAt(std::string field, std::size_t offset, std::string type, Error cause)
      : field_(std::move(field)), offset_(offset), type_(std::move(type)), cause_(std::move(cause)) {}
  // The text stays that of the cause; the position is read from the fields by jsonPositionOf.
  std::string Message() const override { return cause_.Text(); }
  std::string TypeName() const override { return "*json.UnmarshalTypeError"; }
  std::vector<Error> Causes() const override { return {cause_}; }
  // Lets typeError return a typeAt where an Error is expected; the node is a copy that can still
  // be found by its type.
  operator veltrano::Error() const { return MakeError<typeAt>(*this); }  // NOLINT: implicit on purpose

  std::string field_;
  std::size_t offset_;
  std::string type_;
  Error cause_;
};

// Positions in valid JSON text: where a value starts and ends.
std::size_t skipSpace(std::string_view s, std::size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Returns the index just past the value that starts at or after i. For {"a":[1]} from 0, the depth
// goes 1, 2, 1, 0 and the result is 9.
std::size_t skipValue(std::string_view s, std::size_t i) {
  i = skipSpace(s, i);
  if (i >= s.size()) return i;
  if (s[i] == '"') {
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      // The character after a backslash is skipped, so an escaped quote does not end the string.
      if (s[i] == '\\') ++i;
    }
    return i + 1;
  }
  if (s[i] == '[' || s[i] == '{') {
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == '"') {
        // Strings are jumped over whole, so brackets inside them do not change the depth. The 1 is
        // taken off because the loop adds it again.
        i = skipValue(s, i) - 1;
      } else if (s[i] == '[' || s[i] == '{') {
        ++depth;
      } else if ((s[i] == ']' || s[i] == '}') && --depth == 0) {
        return i + 1;
      }
    }
    return i;
  }
  while (i < s.size() && std::string_view(",]} \t\r\n").find(s[i]) == std::string_view::npos) ++i;
  return i;
}

// Where encoding/json stands when it refuses a value: inside the bracket of an array or object, past
// the end of anything else.
std::size_t refusalOffset(std::string_view s, std::size_t start) {
  start = skipSpace(s, start);
  // An object at 0 is reported at 1, while the string "yes" that starts at byte 26 is reported at
  // 31, just past its closing quote.
  if (start < s.size() && (s[start] == '[' || s[start] == '{')) return start + 1;
  return skipValue(s, start);
}

// The starts of the elements of the array at i.
std::vector<std::size_t> elements(std::string_view s, std::size_t i) {
  std::vector<std::size_t> out;
  // i must point at the array, with or without space before it; the 1 steps past its bracket. For
  // [{"a":1}, 2] the starts are 1 and 10.
  i = skipSpace(s, i) + 1;
  while (true) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] == ']') return out;
    out.push_back(i);
    i = skipSpace(s, skipValue(s, i));
    if (i < s.size() && s[i] == ',') ++i;
  }
}

// The start of the value of member name (matched as the decoder does) in the object at i.
std::optional<std::size_t> memberValue(std::string_view s, std::size_t i, std::string_view name) {
  i = skipSpace(s, i) + 1;
  std::optional<std::size_t> found;
  while (true) {
    i = skipSpace(s, i);
    // A member must begin with a quote, so the closing brace, and with it an empty object, ends
    // the search here.
    if (i >= s.size() || s[i] != '"') return found;
    const std::size_t keyEnd = skipValue(s, i);
    // The key is parsed rather than compared as raw text, so one written with escapes is still
    // recognised.
    auto key = json::Parse(s.substr(i, keyEnd - i));
    i = skipSpace(s, keyEnd) + 1;  // past ':'
    const std::size_t value = skipSpace(s, i);
    // The search goes on after a match, so of several members with the same name the last one
    // gives the position.
    if (key && key->IsString() && json::FoldName(key->Text()) == json::FoldName(name)) found = value;
    i = skipSpace(s, skipValue(s, value));
    if (i < s.size() && s[i] == ',') ++i;
  }
}

std::string expectedName(std::string_view type) {
  if (type == "bool") return "boolean";
  if (type == "string") return "string";
  if (type.starts_with("[]")) return "list";
  // What remains is releaseAccount itself, since its members are only strings and a boolean.
  return "record";
}

Error typeError(const Error& err, std::string_view text, std::size_t valueStart) {
  // Errors of another kind, such as an unknown field, have no position to add and pass through
  // unchanged.
  const auto* t = errors::As<json::UnmarshalTypeError>(err);
  if (!t) return err;
  // valueStart is the start of the entry within the whole text, so the offset counts from the
  // start of the file and not from the entry. It stands for the entry itself unless the path names
  // a member that can be found.
  std::size_t offset = refusalOffset(text, valueStart);
  if (!t->Path().empty()) {
    if (auto member = memberValue(text, valueStart, t->Path().back())) offset = refusalOffset(text, *member);
  }
  return typeAt(t->Field(), offset, expectedName(t->Type()), err);
}

Result<std::vector<releaseAccount>> decodeAccounts(std::string_view text) {
  // Only the first JSON value is parsed; whatever follows it in the file is ignored.
  auto parsed = json::ParsePrefix(text, json::ParseOptions::Lenient());
  if (!parsed) return Fail(parsed.error());
  // The cut keeps any leading space, so positions in value are also positions in the file.
  const std::string_view value = text.substr(0, parsed->end);
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  // Anything but a list is decoded in one go to get the decoder's own answer: an object is refused
  // as not being a list, and null gives an empty list, which readReleaseAccounts then rejects.
  if (!parsed->value.IsArray()) {
    std::vector<releaseAccount> whole;
    Error err = json::Unmarshal(value, whole, opts);
    if (err) return Fail(typeError(err, value, 0));
    return whole;
  }
  std::vector<releaseAccount> out;
  const std::vector<std::size_t> starts = elements(value, skipSpace(value, 0));
  // Entries are decoded one by one so that an error can be tied to the start of its entry. The
  // first bad entry ends the reading and none of the earlier ones are returned.
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t end = skipValue(value, starts[k]);
    releaseAccount a;
    if (Error err = json::Unmarshal(value.substr(starts[k], end - starts[k]), a, opts)) {
      auto* t = errors::As<json::UnmarshalTypeError>(err);
      if (t) return Fail(typeError(err, value, starts[k]));
      return Fail(err);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

Result<std::string> readSecretFile(std::string_view path, std::string_view key) {
  const std::string_view p = text::TrimSpace(path);
  if (p.empty()) return std::string();
  auto content = readFile(std::string(p));
  if (!content) return Fail(errors::Errorf("%s: cannot be read: %w", key, content.error()));
  const std::string_view secret = trimLine(*content);
  // A named file without content is an error, unlike an empty path, so a caller that gets an empty
  // string knows that the setting is unset.
  if (secret.empty()) return Fail(errors::Errorf("%s: the file is empty", key));
  return std::string(secret);
}

Error jsonPositionOf(const Error& err) {
  if (const auto* s = errors::As<json::SyntaxError>(err)) {
    return errors::Errorf("invalid JSON at byte %d", s->Offset());
  }
  // Type errors are looked up as typeAt, since only that node carries the position in the whole
  // file.
  if (const auto* t = errors::As<typeAt>(err)) {
    return errors::Errorf("field %q at byte %d is not a %s", t->field_, t->offset_, t->type_);
  }
  return err;
}

Result<std::vector<release::SimulatedAccount>> readReleaseAccounts(std::string_view path) {
  const std::string_view p = text::TrimSpace(path);
  if (p.empty()) return std::vector<release::SimulatedAccount>{};
  auto content = readFile(std::string(p));
  if (!content) return Fail(errors::Errorf("%s: cannot be read: %w", kReleaseAccountsKey, content.error()));
  auto accounts = decodeAccounts(*content);
  if (!accounts) {
    return Fail(errors::Errorf("%s: not a list of pharmacists this server can read: %w", kReleaseAccountsKey,
                               jsonPositionOf(accounts.error())));
  }
  // An empty list is refused instead of being treated like an unset path, so a file that grants
  // nobody access does not go unnoticed.
  if (accounts->empty()) {
    return Fail(
        errors::Errorf("%s: names no pharmacist; remove the setting to leave the release closed", kReleaseAccountsKey));
  }
  std::vector<release::SimulatedAccount> out;
  for (releaseAccount& a : *accounts) {
    // The values are given by position, so their order must match the fields of SimulatedAccount.
    // The strings are moved out, which leaves accounts unusable afterwards.
    out.push_back({std::move(a.userId), std::move(a.username), std::move(a.displayName), std::move(a.role),
                   std::move(a.pharmacyId), std::move(a.password), a.active});
  }
  return out;
}

Result<telemedicine::Credentials> telemedicineCredentials::TelemedicineCredentials(const Context&,
                                                                                   const tenant::ID& tenant) const {
  // Asking without a pharmacy is a separate error from asking for one that has no login.
  if (tenant.String().empty()) return Fail(telemedicine::kErrPharmacyRequired);
  // An unset owner matches no pharmacy. Another pharmacy gets the same kErrNotConfigured as if no
  // login existed, so the answer does not tell it that someone else has one.
  if (!owner_.String().empty() && owner_ == tenant) return credentials_;
  return Fail(telemedicine::kErrNotConfigured);
}

void announceMasterKeyExposure(const log::Logger* logger, const config::Config& config) {
  // A missing logger is accepted and ends the call quietly. The warning carries the path of the
  // key file, not its content.
  if (!logger || !config.MasterKeyReadableByGroup()) return;
  logger->Warn("the master key can be read by every account in its group",
               log::String("keyFile", config.MasterKeyFile()),
               log::String("meaning",
                           "the database's at-rest encryption protects it from a stolen disk, not from another "
                           "account on this machine"),
               log::String("remedy",
                           "give the key a group only the application belongs to, or accept that every account in "
                           "it can read the records"));
}

std::string reportedHostname(const std::function<Result<std::string>()>& hostname) {
  if (!hostname) return "";
  auto name = hostname();
  if (!name) return "";
  const std::string_view trimmed = text::TrimSpace(*name);
  // The length is counted in bytes after trimming, so 255 bytes pass and 256 do not. An unusable
  // name is dropped whole, not shortened.
  if (trimmed.size() > 255) return "";
  for (char c : trimmed) {
    // Where char is signed, the bytes of a letter such as "ü" are negative and would count as
    // control characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return "";
  }
  return std::string(trimmed);
}

}  // namespace veltrano::app
