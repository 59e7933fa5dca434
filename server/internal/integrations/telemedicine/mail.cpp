/*
 * Turns stored mail templates and a reservation or prescription row into a finished subject and
 * HTML body. A session fetches template rows together with the pharmacy record; catalogueItems
 * filters and checks the rows, mailContentOf picks or overrides the text, mailValues builds the
 * placeholder map, and renderMailContent substitutes it. Values reach rendering already
 * HTML-escaped, so they are inserted verbatim and the subject is unescaped afterwards. Partner
 * requests share the session's connection, so conn has to be held while they run. A mail that
 * cannot be resolved ends in mailFault rather than in partly filled text.
 */
#include "server/internal/integrations/telemedicine/mail.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/net/url.h"
#include "base/panic.h"
#include "base/text.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/assignment.h"
#include "server/internal/integrations/telemedicine/dashboard_session.h"
#include "server/internal/integrations/telemedicine/entities.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {
namespace {

using customermail::Catalogue;
using customermail::Content;
using customermail::Pharmacy;
using customermail::Template;

// The cause wrapped by mailFault, so a caller gets the same error whichever check refused the
// mail.
const Error kErrMailUnresolved = errors::New("telemedicine: customer mail template cannot be resolved");

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The zone is loaded once, on first use, by the static initialiser. A missing zone panics because
// mailDate returns a plain string and could not report it.
const time::Zone& pharmacyZone() {
  static const time::Zone zone = [] {
    auto z = time::LoadZone("Europe/Berlin");
    if (!z) throw Panic(std::string("telemedicine: embedded pharmacy timezone is unavailable"));
    return *z;
  }();
  return zone;
}

// Calls fn with each placeholder's trimmed name and its place [begin, end) in s; a "{{" without "}}"
// ends the walk.
template <class F>
void eachPlaceholder(std::string_view s, F&& fn) {
  for (std::size_t at = 0;;) {
    const std::size_t open = s.find("{{", at);
    if (open == std::string_view::npos) return;
    // The search for "}}" starts behind the opening braces. In "a {{ X }} b" open is 2 and close
    // is 7, so fn gets the name "X" and the range [2, 9).
    const std::size_t close = s.find("}}", open + 2);
    if (close == std::string_view::npos) return;
    if (!fn(text::TrimSpace(s.substr(open + 2, close - open - 2)), open, close + 2)) return;
    at = close + 2;
  }
}

// Gives a link only for an absolute http or https address with a host; anything else becomes "",
// which leaves the placeholder blank instead of failing the mail. Both arguments must come in raw,
// since they are escaped here.
std::string mailLink(std::string_view address, std::string_view label) {
  auto url = net::ParseURL(address);
  if (!url || url->Host.empty() || (url->Scheme != "https" && url->Scheme != "http")) return "";
  return "<a clicktracking=off href=\"" + htmlEscape(url->String()) + "\">" + htmlEscape(label) + "</a>";
}

std::string mailAddressLink(std::string_view address) {
  if (address.empty()) return "";
  return "<a href=\"mailto:" + htmlEscape(address) + "\">" + htmlEscape(address) + "</a>";
}

// The number is query-escaped for the address but handed over raw as the label, because mailLink
// does the HTML escaping. Without a number there is no link at all.
std::string mailTrackingLink(std::string_view host, std::string_view path, std::string_view key,
                             std::string_view number) {
  if (number.empty()) return "";
  return mailLink(
      "https://" + std::string(host) + std::string(path) + "?" + std::string(key) + "=" + net::QueryEscape(number),
      number);
}

// Escapes each part but inserts the separator as given. With ", " the result reads "Name, Street 1
// - Rear, 12345 City", and the " - Rear" part disappears when StreetAdd is empty.
std::string mailPharmacyAddress(std::string_view separator, const Pharmacy& p) {
  std::string out = htmlEscape(p.OfficialName) + std::string(separator) + htmlEscape(p.Street);
  if (!p.StreetAdd.empty()) out += " - " + htmlEscape(p.StreetAdd);
  return out + std::string(separator) + htmlEscape(p.PLZ) + " " + htmlEscape(p.City);
}

// Uses the row's own pickup branch when it is an object and otherwise falls back to the pharmacy's
// address. Fields missing in a branch stay blank; they are not filled from the pharmacy.
std::string mailPickupAddress(const json::Value& row, const Pharmacy& p) {
  const json::Value* branch = row.Find("pickupBranch");
  if (branch == nullptr || !branch->IsObject()) return mailPharmacyAddress("\n", p);
  return htmlEscape(valueAt(*branch, "name")) + "\n" + htmlEscape(valueAt(*branch, "street")) + "\n" +
         htmlEscape(valueAt(*branch, "plz")) + " " + htmlEscape(valueAt(*branch, "city"));
}

std::string mailDeliveryAddress(const json::Value& row) {
  const json::Value* base = row.Find("customer");
  if (base != nullptr && base->IsObject()) {
    // A non-empty addAdress object replaces the customer as a whole. The two are not merged, so a
    // name missing there is blank even if the customer has one.
    if (const json::Value* add = base->Find("addAdress");
        add != nullptr && add->IsObject() && !add->Members().empty()) {
      base = add;
    }
  }
  // Stands in for a missing customer so that the lookups below return "" instead of following a
  // null pointer; the address is then just blanks and line breaks.
  const json::Value empty;
  const json::Value& b = base != nullptr ? *base : empty;
  std::string out = htmlEscape(valueAt(b, "firstName")) + " " + htmlEscape(valueAt(b, "lastName")) + "\n" +
                    htmlEscape(valueAt(b, "street")) + "\n";
  if (const std::string add = valueAt(b, "streetAdd"); !add.empty()) out += htmlEscape(add) + "\n";
  return out + htmlEscape(valueAt(b, "plz")) + " " + htmlEscape(valueAt(b, "city"));
}

// Only the exact values "male" and "female" get a formal greeting; everything else, including a
// missing salutation, gets "Hallo". Trimming after joining removes the stray blank when one of the
// two names is missing.
std::string mailSalutation(const json::Value& row) {
  const std::string name =
      trimmed(htmlEscape(valueAt(row, "customer.firstName")) + " " + htmlEscape(valueAt(row, "customer.lastName")));
  const std::string salutation = valueAt(row, "customer.salutation");
  if (salutation == "male") return "Sehr geehrter Herr " + name;
  if (salutation == "female") return "Sehr geehrte Frau " + name;
  return "Hallo " + name;
}

std::string apomapSentence(const json::Value& row, std::string_view host) {
  const std::string id = htmlEscape(valueAt(row, "shipment.APOMAP.id"));
  if (id.empty() || host.empty()) return "";
  // The escaped bytes are UTF-8 umlauts. A hex escape swallows any hex digits that follow it, so
  // the literal works unsplit only because the next letters (r, n, t) are not hex digits; keep
  // this in mind when changing the wording.
  return "Der Status der Sendung kann auf <a clicktracking=off href=\"https://" + std::string(host) +
         "/\" target=\"_blank\">" + std::string(host) + "</a> verfolgt werden. Daf\xC3\xBCr wird die Tracking-ID " +
         id + " und die Empf\xC3\xA4nger-Postleitzahl ben\xC3\xB6tigt.";
}

// Accepts exactly YYYY-MM-DD and checks that the day exists. On false the outputs may already be
// partly written, so they must not be used.
bool parseDate(std::string_view s, int& y, int& m, int& d) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto digits = [&](std::size_t from, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  // The month range has to be checked before it indexes kDays below.
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its 29th day only in leap years: 2024-02-29 passes as 28 + 1, while 1900-02-29
  // is refused because 1900 divides by 100 but not by 400.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

struct mailCatalogueData {
  // Optional so that an absent list can be told from an empty one: mailCatalogue refuses the first
  // and accepts the second.
  std::optional<std::vector<mailTemplateRow>> templates;
  json::Value pharmacy;
  static void JsonFields(json::Fields<mailCatalogueData>& f) {
    f.Field("templates", &mailCatalogueData::templates);
    f.Field("pharmacy", &mailCatalogueData::pharmacy);
  }
};

struct mailCatalogueAnswer {
  mailCatalogueData data;
  static void JsonFields(json::Fields<mailCatalogueAnswer>& f) { f.Field("data", &mailCatalogueAnswer::data); }
};

// Request body for sealing a payment link; renderMailRow sends it only when both values are
// non-empty.
struct micropaySeal {
  std::string email, order_id;
  static void JsonFields(json::Fields<micropaySeal>& f) {
    f.Field("email", &micropaySeal::email);
    f.Field("order_id", &micropaySeal::order_id);
  }
};

struct micropayAnswer {
  // Expected to be a path on the partner instance, not a full address; renderMailRow checks this
  // before building the link.
  std::string sealedUrl;
  static void JsonFields(json::Fields<micropayAnswer>& f) { f.Field("sealedUrl", &micropayAnswer::sealedUrl); }
};

// A cancelled or expired context wins over the error at hand, so the caller sees its own
// cancellation and not a fault blamed on the partner.
Error classified(const Context& ctx, const Error& err) {
  if (Error done = ctx.Err()) return done;
  return upstreamFault(err);
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Catalogue

Error mailFault() { return apperr::New("partner.unexpected_response").Wrap(kErrMailUnresolved); }

// Follows a dotted path through nested objects. For "customer.firstName" the dot is at 8, so the
// first step is "customer" and the next starts at 9. Missing keys, nulls, objects and arrays all
// give "", so callers cannot tell them apart. The text is raw and must be escaped before it goes
// into HTML.
std::string valueAt(const json::Value& row, std::string_view path) {
  const json::Value* at = &row;
  for (std::size_t from = 0;;) {
    const std::size_t dot = path.find('.', from);
    const std::string_view step =
        path.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from);
    if (!at->IsObject()) return "";
    at = at->Find(step);
    if (at == nullptr) return "";
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  if (at->IsString() || at->IsNumber()) return at->Text();
  if (at->IsBool()) return at->AsBool() ? "true" : "false";
  return "";
}

// Copies the facts unescaped, with "" for whatever is missing; mailValues and its helpers escape
// them.
Pharmacy pharmacyFactsOf(const json::Value& p) {
  Pharmacy out;
  out.OfficialName = valueAt(p, "officialName");
  out.Street = valueAt(p, "street");
  out.StreetAdd = valueAt(p, "streetAdd");
  out.PLZ = valueAt(p, "plz");
  out.City = valueAt(p, "city");
  out.Bank = valueAt(p, "bank");
  out.BIC = valueAt(p, "bic");
  out.IBAN = valueAt(p, "iban");
  out.AccountOwner = valueAt(p, "account_owner");
  out.Telefon = valueAt(p, "telefon");
  out.SupportTime = valueAt(p, "supportTime");
  out.OpeningTime = valueAt(p, "openingTime");
  out.Email = valueAt(p, "email");
  out.GoogleReviewLink = valueAt(p, "googleReviewLink");
  return out;
}

// Keeps the rows of the tabs belonging to the kind, in their given order. One bad row in those
// tabs fails the whole list, while rows of other tabs are skipped before any check. An unknown
// kind fails as well.
Result<std::vector<Template>> catalogueItems(const std::vector<mailTemplateRow>& rows, std::string_view kind) {
  std::set<std::string_view> tabs;
  if (kind == kMailKindReservation) {
    tabs = {"order_status", "order_delivery"};
  } else if (kind == kMailKindPrescription) {
    tabs = {"prescription_status"};
  } else {
    return Fail(mailFault());
  }
  std::vector<Template> out;
  // Holds views into rows, which outlive the set.
  std::set<std::string_view> keys;
  for (const mailTemplateRow& row : rows) {
    if (!tabs.contains(row.tab)) continue;
    // Duplicate keys are refused because the key becomes the template ID that mailContentOf
    // searches for. Only emptiness is judged on the trimmed key; uniqueness compares it as stored.
    if (text::TrimSpace(row.key).empty() || !keys.insert(row.key).second || text::TrimSpace(row.name).empty() ||
        row.subject.size() > kMaxMailSubjectBytes || row.templateText.size() > kMaxMailTextBytes) {
      return Fail(mailFault());
    }
    // The key is used for both leading fields. Rows without c_active have their text wrapped into
    // paragraphs. Wrapping can make the text longer than the limit checked above, so mailContentOf
    // measures it again.
    out.push_back(Template{row.key, row.key, row.name, row.subject,
                           row.c_active ? row.templateText : wrapMailBlocks(row.templateText)});
  }
  return out;
}

// Puts each loose line into its own paragraph and leaves existing ones alone.
// "Hallo\n\n<p>A\n\nB</p>" becomes "<p>Hallo</p>\n\n<p>A\n<br/>\nB</p>": the blank line outside a
// paragraph stays empty, the one inside turns into a break.
std::string wrapMailBlocks(std::string_view text) {
  std::string out;
  bool open = false;
  for (std::size_t from = 0;;) {
    const std::size_t nl = text.find('\n', from);
    const std::string_view line =
        text::TrimSpace(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    // from is 0 only for the first line, so the output has as many line breaks as the input.
    if (from > 0) out += '\n';
    if (line.empty()) {
      if (open) out += "<br/>";
    } else {
      // Matching "<p" without the closing bracket lets paragraphs with attributes count too.
      const bool begins = line.size() >= 2 && line.starts_with("<p");
      const bool ends = line.size() >= 4 && line.ends_with("</p>");
      // The order matters: a line that both begins and ends a paragraph must leave open false.
      // Because open is already cleared on a closing line, the test below also asks for ends, or
      // that line would be wrapped again.
      if (begins) open = true;
      if (ends) open = false;
      if (open || begins || ends) {
        out += line;
      } else {
        out += "<p>" + std::string(line) + "</p>";
      }
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// Starts from the template, if an ID is given, and lets subject and text each override their half:
// an ID with only text set yields the template's subject and the caller's text. Without an ID both
// must be given. An unknown ID fails even when both overrides are present.
Result<Content> mailContentOf(const std::vector<Template>& templates, std::string_view id,
                              const std::optional<std::string>& subject, const std::optional<std::string>& text) {
  Content out;
  if (!id.empty()) {
    const Template* found = nullptr;
    for (const Template& t : templates) {
      if (t.ID == id) found = &t;
    }
    if (found == nullptr) return Fail(mailFault());
    out = {found->Subject, found->Text};
  } else if (!subject || !text) {
    return Fail(mailFault());
  }
  if (subject) out.Subject = *subject;
  if (text) out.Text = *text;
  // Checked after the overrides, so caller text and wrapped templates obey the same limits.
  if (text::TrimSpace(out.Subject).empty() || text::TrimSpace(out.Text).empty() ||
      out.Subject.size() > kMaxMailSubjectBytes || out.Text.size() > kMaxMailTextBytes) {
    return Fail(mailFault());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Values

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Each input byte is looked at once, so the '&' of an entity just written is not escaped
    // again. A second call over the result would do that, which is why a value must be escaped
    // exactly once on its way into a mail.
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// Takes an RFC 3339 stamp or a plain date and prints the day as seen in the pharmacy's zone:
// "2024-06-30T22:30:00Z" gives 01.07.2024, since Berlin is two hours ahead in summer. Unreadable
// input gives "", not an error.
std::string mailDate(std::string_view text) {
  if (text.empty()) return "";
  time::Time t;
  if (auto stamp = time::ParseRFC3339(text)) {
    t = *stamp;
  } else {
    int y = 0, m = 0, d = 0;
    if (!parseDate(text, y, m, d)) return "";
    t = time::Date(y, m, d, 0, 0, 0);
  }
  const time::Civil c = time::InZone(t, pharmacyZone());
  return Sprintf("%02d.%02d.%04d", c.day, c.month, c.year);
}

// Formats a decimal string the German way: "1234.5" is fixed to "1234.50" and becomes "1.234,50"
// followed by a non-breaking space and the euro sign. Input that is not a plain number gives "".
std::string mailAmount(std::string_view text) {
  if (text.empty()) return "";
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be consumed, so "1,5" or "12 EUR" is refused. from_chars also reads "inf"
  // and "nan", hence the finiteness test.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return "";
  // Large enough for every double: at most 309 digits before the point, plus sign, point, two
  // decimals and the terminator.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  std::string_view fixed(buf);
  const bool negative = fixed.starts_with('-');
  // The sign is taken off before grouping, or "-123" would be grouped as "-.123".
  if (negative) fixed.remove_prefix(1);
  const std::size_t point = fixed.find('.');
  const std::string_view whole = fixed.substr(0, point);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A dot goes in wherever a multiple of three digits remains: in "1234" that is before index 1,
    // with three left.
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + "," + std::string(fixed.substr(point + 1)) + "\xC2\xA0\xE2\x82\xAC";
}

// Builds the placeholder map with values ready for HTML. Every name is entered even if its value
// is empty, so missing data renders as a blank while a name not in the map fails the render.
mailValueMap mailValues(const json::Value& row, std::string_view address, const Pharmacy& p, const MailHosts& hosts) {
  // For values that go in as text. The link, date and amount helpers get raw values instead, as
  // escaping first would escape links twice.
  const auto e = [&](std::string_view path) { return htmlEscape(valueAt(row, path)); };
  const std::string pickup = mailPickupAddress(row, p);
  const std::string token = valueAt(row, "token");
  constexpr std::string_view kDHLPath = "/de/privatkunden/pakete-empfangen/verfolgen.html";
  return mailValueMap{
      {"SALUTATION", mailSalutation(row)},
      {"ORDER_NR", e("orderNr")},
      {"ORDER_DATE", mailDate(valueAt(row, "createdAt"))},
      {"AMOUNT", mailAmount(valueAt(row, "amount"))},
      {"DELIVER_ADRESS", mailDeliveryAddress(row)},
      {"PHARMACY.ADRESS", mailPharmacyAddress(", ", p)},
      {"PHARMACY.BANKACCOUNT", htmlEscape(p.Bank) + "\nBIC: " + htmlEscape(p.BIC) + "\nIBAN: " + htmlEscape(p.IBAN)},
      {"PHARMACY.BANKACCOUNTNAME", htmlEscape(p.AccountOwner)},
      {"PHARMACY.TELEFON", htmlEscape(p.Telefon)},
      {"PHARMACY.EMAIL", mailAddressLink(p.Email)},
      {"PHARMACY.SUPPORTTIME", htmlEscape(p.SupportTime)},
      {"PHARMACY.OPENINGTIME", htmlEscape(p.OpeningTime)},
      {"PHARMACY.OFFICIALNAME", htmlEscape(p.OfficialName)},
      {"PHARMACY.REVIEWLINK", mailLink(p.GoogleReviewLink, "hier")},
      {"PHARMACY.PICKUP_BRANCH", pickup},
      {"PICKUP_BRANCH", pickup},
      {"CUSTOMER.FIRSTNAME", e("customer.firstName")},
      {"CUSTOMER.LASTNAME", e("customer.lastName")},
      {"TELEMED_NAME", e("tele_med_partner")},
      {"PRESCRIPTION_NUM", e("partnerId")},
      {"ORDER_CONFIRM_LINK",
       token.empty() ? "" : mailLink(std::string(address) + "/confirm-order?token=" + net::QueryEscape(token), "hier")},
      {"UNZER_PAYLINK", mailLink(valueAt(row, "paymentProvider.UNZER.redirectUrl"), "hier")},
      {"DHL_TRACKING_LINK",
       mailTrackingLink(hosts.DHLTracking, kDHLPath, "piececode", valueAt(row, "shipment.DHL.shipmentNo"))},
      {"DHL_EXPRESS_TRACKING_LINK", mailTrackingLink(hosts.DHLTracking, kDHLPath, "piececode",
                                                     valueAt(row, "shipment.DHL_EXPRESS.shipmentTrackingNumber"))},
      {"GO_TRACKING_LINK", mailTrackingLink(hosts.GOTracking, "/deu_de/sendungsverfolgung.html", "reference",
                                            valueAt(row, "shipment.GO.hwbNumber"))},
      {"APOMAP_TRACKING_INFO", apomapSentence(row, hosts.APOMAPTracking)},
  };
}

// ---------------------------------------------------------------------------------------------------
// Rendering

Result<std::string> renderMailText(std::string_view templateText, const mailValueMap& values) {
  // Only {{name}} placeholders are substituted here, so a text containing "<%" is refused rather
  // than mailed with its markup showing.
  if (templateText.find("<%") != std::string_view::npos) return Fail(mailFault());
  std::string out;
  // End of the last placeholder handled. For "Nr. {{ ORDER_NR }}!" the walk copies "Nr. ", then
  // the value, and the "!" follows as the tail after the walk.
  std::size_t copied = 0;
  bool failed = false;
  const auto append = [&](std::string_view part) {
    // Tested before appending, so the output never grows past the limit, however often a long
    // value is repeated.
    if (out.size() + part.size() > kMaxMailTextBytes) return false;
    out.append(part);
    return true;
  };
  // Values are copied without being scanned again, so a placeholder inside a value is not
  // expanded. An unknown name or a full buffer stops the walk.
  eachPlaceholder(templateText, [&](std::string_view name, std::size_t begin, std::size_t end) {
    const auto it = values.find(name);
    if (it == values.end() || !append(templateText.substr(copied, begin - copied)) || !append(it->second)) {
      failed = true;
      return false;
    }
    copied = end;
    return true;
  });
  if (failed || !append(templateText.substr(copied))) return Fail(mailFault());
  // Catches an unclosed "{{", a stray "}}" and braces that a value brought in; none of them may
  // reach the customer.
  if (out.find("{{") != std::string::npos || out.find("}}") != std::string::npos) return Fail(mailFault());
  return out;
}

namespace {

// A subject is one header line: every CR, LF or CR LF (also one a value or an entity brought in) becomes
// one blank.
std::string foldLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' || s[i] == '\n') {
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// Renders both parts from the same map. The body stays HTML, while the subject is turned back into
// plain text, so "Meier &amp; Sohn" reads "Meier & Sohn" in the header.
Result<Content> renderMailContent(std::string_view subject, std::string_view text, const mailValueMap& values) {
  auto s = renderMailText(subject, values);
  if (!s) return Fail(s.error());
  // Folding has to follow unescaping, because an entity such as "&#10;" becomes a line break only
  // then.
  std::string plain = foldLineBreaks(unescapeHTML(*s));
  // renderMailText applies only the text limit, so the subject's own limit is checked on its final
  // form.
  if (plain.size() > kMaxMailSubjectBytes) return Fail(mailFault());
  auto t = renderMailText(text, values);
  if (!t) return Fail(t.error());
  return Content{std::move(plain), std::move(*t)};
}

bool hasMailPlaceholder(std::string_view text, std::string_view name) {
  bool found = false;
  eachPlaceholder(text, [&](std::string_view n, std::size_t, std::size_t) {
    // Names arrive trimmed, so "{{ X }}" matches "X". Returning !found ends the walk at the first
    // hit.
    found = n == name;
    return !found;
  });
  return found;
}

// Gives a prescription row the customer object that mailValues reads, built from requestData. A
// row that already has one is left alone, so a repeated call changes nothing. No salutation is
// set, so these customers are greeted with "Hallo".
void normalisePrescriptionMailCustomer(json::Value& row) {
  if (!row.IsObject()) return;
  if (const json::Value* c = row.Find("customer"); c != nullptr && c->IsObject()) return;
  const auto from = [&](std::string_view path) { return json::Value::String(valueAt(row, path)); };
  json::Value customer = json::Value::Object();
  customer.Set("firstName", from("requestData.customer.firstname"));
  customer.Set("lastName", from("requestData.customer.lastname"));
  customer.Set("email", from("requestData.customer.email"));
  customer.Set("phone", from("requestData.customer.phone"));
  // Trimmed so that a missing street name or house number leaves no blank at the edge.
  customer.Set("street", json::Value::String(trimmed(valueAt(row, "requestData.customer.homeAddress.streetName") + " " +
                                                     valueAt(row, "requestData.customer.homeAddress.houseNr"))));
  customer.Set("plz", from("requestData.customer.homeAddress.postalCode"));
  customer.Set("city", from("requestData.customer.homeAddress.city"));
  row.Set("customer", std::move(customer));
}

// ---------------------------------------------------------------------------------------------------
// Session operations

Result<std::pair<std::vector<mailTemplateRow>, json::Value>> zeredivaSession::mailCatalogue(const Context& ctx) {
  // The connection must be held by the caller, as no lock is taken here.
  mailCatalogueAnswer answer;
  if (Error err = getJSONRenewingProbe(ctx, "/api/v1/views/emailtemplates/full-list/" + pharmacyID, kMailCatalogueLimit,
                                       into(answer))) {
    return Fail(classified(ctx, err));
  }
  const json::Value& pharmacy = answer.data.pharmacy;
  // An empty template list is accepted, but a missing list or an empty pharmacy record is not,
  // since the letterhead facts come from that record.
  if (!answer.data.templates || !pharmacy.IsObject() || pharmacy.Members().empty()) return Fail(mailFault());
  // A record that names another pharmacy is refused; one without an id is accepted.
  if (const std::string id = valueAt(pharmacy, "id"); !id.empty() && id != pharmacyID) return Fail(mailFault());
  return std::pair{std::move(*answer.data.templates), pharmacy};
}

// Serves both kinds from a single read. Without withPrescriptions those rows are not checked, so a
// bad one cannot spoil a reservation mail.
Result<Catalogue> zeredivaSession::mailTemplateCatalogue(const Context& ctx, bool withPrescriptions) {
  auto read = mailCatalogue(ctx);
  if (!read) return Fail(read.error());
  Catalogue out;
  auto reservation = catalogueItems(read->first, kMailKindReservation);
  if (!reservation) return Fail(reservation.error());
  out.Reservation = std::move(*reservation);
  if (withPrescriptions) {
    auto prescription = catalogueItems(read->first, kMailKindPrescription);
    if (!prescription) return Fail(prescription.error());
    out.Prescription = std::move(*prescription);
  }
  out.Pharmacy = pharmacyFactsOf(read->second);
  return out;
}

// Renders one row in two passes, so that the partner is asked for a payment link only once
// everything else is known to work. acquire must make sure the connection is held when it returns
// without error; it is called only if a payment link is needed.
Result<Content> zeredivaSession::renderMailRow(const Context& ctx, const json::Value& row, std::string_view subject,
                                               std::string_view text, const mailValueMap* extra,
                                               const Pharmacy& letterhead,
                                               const std::function<Error(const Context&)>& acquire) {
  const std::string instance = "https://" + address.get();
  mailValueMap values = mailValues(row, instance, letterhead, opts.MailHosts);
  const std::string both = std::string(subject) + std::string(text);
  // Other empty values render as blanks, but a mail asking for a confirmation is useless without
  // its link, so this one fails.
  if (hasMailPlaceholder(both, "ORDER_CONFIRM_LINK") && values["ORDER_CONFIRM_LINK"].empty()) {
    return Fail(mailFault());
  }
  // Entered empty so that the first pass below knows both names; they are filled once the link
  // exists.
  values["PAYMENT_URL"] = "";
  values["MICROPAYMENT_URL"] = "";
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) {
      // Extra values may add names but not replace built-in ones. They arrive raw and are escaped
      // here.
      if (values.contains(name)) return Fail(mailFault());
      values.emplace(name, htmlEscape(value));
    }
  }
  // Trial run whose result is dropped: an unknown placeholder or excessive length shows up before
  // the connection is taken and a link is requested.
  if (auto first = renderMailContent(subject, text, values); !first) return Fail(first.error());
  if (hasMailPlaceholder(both, "PAYMENT_URL") || hasMailPlaceholder(both, "MICROPAYMENT_URL")) {
    const std::string email = valueAt(row, "customer.email");
    const std::string order = valueAt(row, "orderNr");
    if (email.empty() || order.empty()) return Fail(mailFault());
    if (Error err = acquire(ctx)) return Fail(err);
    micropayAnswer sealed;
    if (Error err = postJSONProbe(ctx, "/api/account/dashboard/pharmacy/micropayseal", micropaySeal{email, order},
                                  into(sealed))) {
      return Fail(classified(ctx, err));
    }
    // Only a path on the instance is accepted. A leading "//" would be read as a host name by
    // other software, and the check rules it out.
    if (!sealed.sealedUrl.starts_with('/') || sealed.sealedUrl.starts_with("//")) return Fail(mailFault());
    const std::string link = mailLink(instance + sealed.sealedUrl, "hier");
    values["PAYMENT_URL"] = link;
    values["MICROPAYMENT_URL"] = link;
  }
  // Renders again with the links filled in; the limits are applied anew, as the text may have
  // grown.
  return renderMailContent(subject, text, values);
}

Result<Content> zeredivaSession::renderPrescriptionMail(const Context& ctx, std::string_view number,
                                                        std::string_view id, std::string_view templateID,
                                                        const std::optional<std::string>& subject,
                                                        const std::optional<std::string>& text) {
  // Nothing was asked for, so an empty Content is returned without contacting the partner.
  if (templateID.empty() && !subject && !text) return Content{};
  auto read = mailCatalogue(ctx);
  if (!read) return Fail(read.error());
  auto templates = catalogueItems(read->first, kMailKindPrescription);
  if (!templates) return Fail(templates.error());
  auto content = mailContentOf(*templates, templateID, subject, text);
  if (!content) return Fail(content.error());
  if (number.empty() || id.empty()) return Fail(mailFault());
  auto found = lookupPrescription<json::Value>(ctx, *this, number);
  if (!found) return Fail(classified(ctx, found.error()));
  // The lookup goes by number alone, so both the id and the number of the row found are compared
  // before its data goes into a mail.
  if (!*found || valueAt(**found, "id") != id || valueAt(**found, "partnerId") != number) return Fail(mailFault());
  json::Value row = std::move(**found);
  normalisePrescriptionMailCustomer(row);
  // acquire does nothing here: the requests above already use the connection, so the caller must
  // hold conn for the whole call.
  return renderMailRow(ctx, row, content->Subject, content->Text, nullptr, pharmacyFactsOf(read->second),
                       [](const Context&) { return Error(); });
}

// ---------------------------------------------------------------------------------------------------
// Public operations

Result<Content> DashboardSession::RenderReservationMail(const Context& ctx, const json::Value& order,
                                                        const Catalogue* catalogue, std::string_view templateID,
                                                        const std::optional<std::string>& subject,
                                                        const std::optional<std::string>& text,
                                                        const std::map<std::string, std::string>& extra) {
  if (templateID.empty() && !subject && !text) return Content{};
  // Refused before any lock or request, as a mail needs an identifiable order.
  if (valueAt(order, "id").empty() || valueAt(order, "orderNr").empty()) return Fail(mailFault());
  zeredivaSession& s = *session_;
  bool held = false;
  // Releases conn on every return path, but only if acquire took it. It refers to held rather than
  // copying it, because the lock is taken later or not at all.
  struct releaseConn {
    zeredivaSession& s;
    bool& held;
    ~releaseConn() {
      if (held) s.conn.unlock();
    }
  } release{s, held};
  // Takes the lock at most once, however often it is called. A mail with a usable catalogue and no
  // payment link never locks the connection.
  const auto acquire = [&](const Context& c) -> Error {
    if (held) return {};
    if (Error err = s.enter(c, [&s](const Context& cc) { return s.conn.lock(cc); })) return classified(c, err);
    held = true;
    return {};
  };
  // Declared outside the block because catalogue may point to it until the end of the method.
  Catalogue read;
  // The caller's catalogue is used unless it lacks the requested template; then a fresh one is
  // read, which also supplies the letterhead.
  if (catalogue == nullptr || (!templateID.empty() && !catalogue->ReservationTemplate(templateID))) {
    if (Error err = acquire(ctx)) return Fail(err);
    auto got = s.mailTemplateCatalogue(ctx, false);
    if (!got) return Fail(got.error());
    read = std::move(*got);
    catalogue = &read;
  }
  auto content = mailContentOf(catalogue->Reservation, templateID, subject, text);
  if (!content) return Fail(content.error());
  const mailValueMap extras(extra.begin(), extra.end());
  return s.renderMailRow(ctx, order, content->Subject, content->Text, &extras, catalogue->Pharmacy, acquire);
}

// Runs read on the tenant's session with conn locked and the login done.
template <class T>
Result<T> Zerediva::withMailCatalogue(const Context& ctx, const tenant::ID& tenant,
                                      const std::function<Result<T>(zeredivaSession&)>& read) {
  auto s = session(ctx, tenant);
  if (!s) return Fail(classified(ctx, s.error()));
  // Nothing has been locked when this fails, so it returns without an unlock.
  if (Error err = (*s)->conn.lock(ctx)) return Fail(err);
  // The inner lambda gathers the login failure and the result of read into one value, so both pass
  // through the single unlock below.
  Result<T> out = [&]() -> Result<T> {
    if (Error err = (*s)->login(ctx)) return Fail(classified(ctx, err));
    return read(**s);
  }();
  (*s)->conn.unlock();
  return out;
}

Result<std::vector<Template>> Zerediva::MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                      std::string_view kind) {
  return withMailCatalogue<std::vector<Template>>(ctx, tenant,
                                                  [&](zeredivaSession& s) -> Result<std::vector<Template>> {
                                                    auto read = s.mailCatalogue(ctx);
                                                    if (!read) return Fail(read.error());
                                                    // An unknown kind is refused only here, after the
                                                    // catalogue has been fetched.
                                                    return catalogueItems(read->first, kind);
                                                  });
}

// Reads both kinds, so a bad row in either one fails the whole catalogue.
Result<Catalogue> Zerediva::MailCatalogue(const Context& ctx, const tenant::ID& tenant) {
  return withMailCatalogue<Catalogue>(ctx, tenant,
                                      [&](zeredivaSession& s) { return s.mailTemplateCatalogue(ctx, true); });
}

}  // namespace veltrano::telemedicine
