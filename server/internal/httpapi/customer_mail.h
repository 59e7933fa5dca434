// The customer-mail members of the write bodies (status, bulk status, park, cancel, prescription
// decisions), their bounds and their mail part of an order write, and the administration surface's
// list of mail templates.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/httpapi/options.h"

namespace veltrano::httpapi {

inline constexpr std::size_t kMaxMailTemplateIDBytes = 256;
inline constexpr std::size_t kMaxMailSubjectBytes = 1000;
inline constexpr std::size_t kMaxMailTextBytes = 100000;

// Embedded in the bodies that can send a customer mail; its members stand at the top level.
struct mailRequest {
  std::optional<bool> sendMail;
  std::optional<bool> sendBcc;
  std::string mailTemplateId;
  std::optional<std::string> mailSubject;
  std::optional<std::string> mailText;
  static void JsonFields(json::Fields<mailRequest>& f);

  // "request.invalid_parameter" when a text is over its byte bound; checked whether or not mail is sent.
  [[nodiscard]] Error validate() const;
  // The mail part of an order write for the order of shop_id; without either flag no template, subject
  // or text is passed.
  orders::StatusWrite orderWrite(std::string shop_id) const;
};

// What the administration surface's template list needs of the surface.
struct serverMailTemplateDeps {
  // Checks the administrator session; background marks the request as background activity.
  std::function<Error(http::Request& r, bool background)> require;
  std::shared_ptr<ServerMailTemplates> templates;
};

// GET /api/v1/server-management/mail-templates: the templates of the pharmacy bound to the server.
void mailTemplateList(http::ResponseWriter& w, http::Request& r, const serverMailTemplateDeps& deps);

}  // namespace veltrano::httpapi
