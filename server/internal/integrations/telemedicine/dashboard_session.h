// The pass-through face of a pharmacy's dashboard session for other subsystems: one dashboard request
// per call under the session's connection gate, its failures as API error codes. Made fresh by every
// call of Zerediva::DashboardSession, it owns nothing and may be dropped at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "server/internal/domain/customermail/customermail.h"

namespace veltrano::telemedicine {

// Decodes an answer's bytes; empty for an exchange whose answer is not decoded.
using jsonTarget = std::function<Error(std::string_view bytes)>;

template <class T>
jsonTarget into(T& out) {
  return [&out](std::string_view bytes) -> Error { return json::Unmarshal(bytes, out); };
}

// The answer limits of the document route, the express label answer (the base64 length of 10 MiB plus
// 8 KiB) and the mail template catalogue.
inline constexpr std::int64_t kDocumentLinkLimit = 8 << 10;
inline constexpr std::int64_t kExpressLabelLimit = 13'989'208;

struct zeredivaSession;

class DashboardSession {
 public:
  explicit DashboardSession(std::shared_ptr<zeredivaSession> session) : session_(std::move(session)) {}

  // POST of the encoded JSON body to the view "name" (letters, digits, "_", "-", "/"), the answer
  // decoded by target (none: read, not decoded). Under the Yielding mark the gate is taken politely.
  [[nodiscard]] Error ViewEncoded(const Context& ctx, std::string_view name, std::string body,
                                  const jsonTarget& target);
  // PUT to an instance path; never repeated, a rejected session only logs the session out.
  [[nodiscard]] Error WriteEncoded(const Context& ctx, std::string_view path, std::string body,
                                   const jsonTarget& target);
  // POST to an instance path.
  [[nodiscard]] Error CreateEncoded(const Context& ctx, std::string_view path, std::string body,
                                    const jsonTarget& target);
  // GET of an instance path.
  [[nodiscard]] Error Get(const Context& ctx, std::string_view path, const jsonTarget& target);
  // The link the document route at path answers, then the document from the storage host it names.
  Result<std::string> Document(const Context& ctx, std::string_view path);
  // The DHL Express label of an order as the dashboard keeps it.
  Result<std::string> ExpressLabel(const Context& ctx, std::string_view orderNumber);
  // The customer mail of an order from the template with that id (or the given subject and text),
  // filled from the dashboard's order row; catalogue is one the caller holds (none: read it). Extra
  // values add placeholders, escaped, and never replace computed ones. No id, subject or text: no mail.
  Result<customermail::Content> RenderReservationMail(const Context& ctx, const json::Value& order,
                                                      const customermail::Catalogue* catalogue,
                                                      std::string_view templateID,
                                                      const std::optional<std::string>& subject,
                                                      const std::optional<std::string>& text,
                                                      const std::map<std::string, std::string>& extra = {});

  template <class B>
  [[nodiscard]] Error View(const Context& ctx, std::string_view name, const B& body, const jsonTarget& target) {
    auto encoded = encode(body);
    if (!encoded) return encoded.error();
    return ViewEncoded(ctx, name, std::move(*encoded), target);
  }
  template <class B>
  [[nodiscard]] Error Write(const Context& ctx, std::string_view path, const B& body, const jsonTarget& target) {
    auto encoded = encode(body);
    if (!encoded) return encoded.error();
    return WriteEncoded(ctx, path, std::move(*encoded), target);
  }
  template <class B>
  [[nodiscard]] Error Create(const Context& ctx, std::string_view path, const B& body, const jsonTarget& target) {
    auto encoded = encode(body);
    if (!encoded) return encoded.error();
    return CreateEncoded(ctx, path, std::move(*encoded), target);
  }

  // Package-internal.
  const std::shared_ptr<zeredivaSession>& session() const { return session_; }

 private:
  template <class B>
  static Result<std::string> encode(const B& body) {
    auto encoded = json::Marshal(body);
    if (!encoded) return Fail(unencodable());
    return std::move(*encoded);
  }
  static Error unencodable();
  // The instance path checked, the gate entered (with a plain login when plainLogin), the pharmacy
  // filled in and send run; the gate is released and the result classified.
  [[nodiscard]] Error onInstance(const Context& ctx, std::string_view path, bool plainLogin,
                                 const std::function<Error(zeredivaSession&, const std::string&)>& send);

  std::shared_ptr<zeredivaSession> session_;
};

}  // namespace veltrano::telemedicine
