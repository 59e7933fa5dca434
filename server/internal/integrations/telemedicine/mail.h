// Customer mail templates: the dashboard's catalogue, the templates of a kind, and rendering them for
// one order or prescription with every inserted value HTML-escaped. Package-internal.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::telemedicine {

inline constexpr std::int64_t kMailCatalogueLimit = 2 << 20;
inline constexpr std::size_t kMaxMailSubjectBytes = 1000;
inline constexpr std::size_t kMaxMailTextBytes = 100'000;

inline constexpr std::string_view kMailKindReservation = "reservation";
inline constexpr std::string_view kMailKindPrescription = "partnerprescription";

struct mailTemplateRow {
  std::string key, name, tab, subject, templateText;
  bool c_active = false;
  static void JsonFields(json::Fields<mailTemplateRow>& f) {
    f.Field("key", &mailTemplateRow::key);
    f.Field("name", &mailTemplateRow::name);
    f.Field("tab", &mailTemplateRow::tab);
    f.Field("subject", &mailTemplateRow::subject);
    f.Field("template", &mailTemplateRow::templateText);
    f.Field("c_active", &mailTemplateRow::c_active);
  }
};

// "partner.unexpected_response" caused by the template that cannot be resolved.
Error mailFault();

// The text at a dotted path of a free JSON row; empty for anything but a string, number or flag.
std::string valueAt(const json::Value& row, std::string_view path);
customermail::Pharmacy pharmacyFactsOf(const json::Value& pharmacy);
Result<std::vector<customermail::Template>> catalogueItems(const std::vector<mailTemplateRow>& rows,
                                                           std::string_view kind);
std::string wrapMailBlocks(std::string_view text);
Result<customermail::Content> mailContentOf(const std::vector<customermail::Template>& templates, std::string_view id,
                                            const std::optional<std::string>& subject,
                                            const std::optional<std::string>& text);

using mailValueMap = std::map<std::string, std::string, std::less<>>;

mailValueMap mailValues(const json::Value& row, std::string_view address, const customermail::Pharmacy& letterhead,
                        const MailHosts& hosts);
Result<std::string> renderMailText(std::string_view templateText, const mailValueMap& values);
Result<customermail::Content> renderMailContent(std::string_view subject, std::string_view text,
                                                const mailValueMap& values);
bool hasMailPlaceholder(std::string_view text, std::string_view name);
void normalisePrescriptionMailCustomer(json::Value& row);

// The value helpers.
std::string htmlEscape(std::string_view s);
std::string mailDate(std::string_view text);
std::string mailAmount(std::string_view text);

}  // namespace veltrano::telemedicine
