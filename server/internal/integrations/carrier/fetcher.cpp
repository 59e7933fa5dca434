/*
 * Downloads one label document with a single GET, leaving the limits on size and redirects to the
 * transport.
 */
#include "base/text.h"
#include "server/internal/integrations/carrier/carrier.h"

namespace veltrano::carrier {

Result<std::string> LabelFetcher::FetchLabel(const Context& ctx, const std::string& address) {
  transport::Request req;
  req.Method = "GET";
  req.URL = std::string(text::TrimSpace(address));
  req.Header.Set("Accept", "application/pdf");
  // Label services hand documents out from storage hosts of their own.
  req.AllowCrossOriginRedirects = true;
  req.MaxRedirects = kLabelRedirects;
  req.MaxResponseBytes = kMaxLabelBytes;
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return Fail(resp.error());
  // Only 200 counts as served. The body is returned unchecked; PartnerShipments validates it as a
  // PDF.
  if (resp->Status != 200) return Fail(errors::Errorf("%w: the carrier answered %d", kErrLabelNotServed, resp->Status));
  return std::move(resp->Body);
}

}  // namespace veltrano::carrier
