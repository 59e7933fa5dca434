/*
 * Finds orders by number, sends order writes through the pharmacy's dashboard session and judges
 * what the dashboard answers. A lookup posts a filter to the order view, decodes the rows twice
 * (typed and raw) and then returns the page or picks one order from it. A write goes to one of two
 * routes, and the flag in routes remembers which one to try first. Write answers come in several
 * shapes, so the judges first look at the explicit flags and then at the row the dashboard echoes.
 */
#include "server/internal/integrations/interim/interim.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/wire.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"

namespace veltrano::interim {
namespace {

// Compares with the one application error that From returns, so "partner.forbidden" wrapping
// "resource.not_found" does not count as "resource.not_found".
bool hasFirstCode(const Error& err, std::string_view code) {
  auto app = apperr::From(err);
  return app.has_value() && app->Code() == code;
}

// The code describes the failure to callers that read codes, while the wrapped cause keeps
// errors::Is(err, shop::kErrShopRefused) true.
Error unexpected() { return apperr::New("partner.unexpected_response").Wrap(shop::kErrShopRefused); }

struct targetedPagination {
  std::int64_t pageCount = 0;
  // Optional so that a missing total stays distinct from 0 and can never pass as proof of a single
  // order.
  std::optional<std::int64_t> total;
  static void JsonFields(json::Fields<targetedPagination>& f) {
    f.Field("pageCount", &targetedPagination::pageCount);
    f.Field("total", &targetedPagination::total);
  }
};
struct targetedMeta {
  targetedPagination pagination;
  static void JsonFields(json::Fields<targetedMeta>& f) { f.Field("pagination", &targetedMeta::pagination); }
};
struct targetedData {
  std::vector<json::RawMessage> data;
  targetedMeta meta;
  static void JsonFields(json::Fields<targetedData>& f) {
    f.Field("data", &targetedData::data);
    f.Field("meta", &targetedData::meta);
  }
};
struct targetedAnswer {
  std::optional<bool> error;
  targetedData data;
  static void JsonFields(json::Fields<targetedAnswer>& f) {
    f.Field("error", &targetedAnswer::error);
    f.Field("data", &targetedAnswer::data);
  }
};

// Decoding this fails when "message" is plain text such as "saved"; writtenRow then turns to
// "data".
struct messageRow {
  std::optional<dashboardWrittenRow> data;
  static void JsonFields(json::Fields<messageRow>& f) { f.Field("data", &messageRow::data); }
};

}  // namespace

bool routeNotFound(const Error& err) { return hasFirstCode(err, "resource.not_found"); }

bool documentRouteMissing(const Error& err) {
  return errors::Is(err, kErrNoSuchDocument) || hasFirstCode(err, "document.not_found") ||
         hasFirstCode(err, "resource.not_found");
}

Error unknownOrderOnWrite(Error err) {
  if (!routeNotFound(err)) return err;
  return apperr::New("order.not_found").Wrap(shop::kErrStatusWriteNotAppliedUnknown);
}

void dashboardWrittenRow::JsonFields(json::Fields<dashboardWrittenRow>& f) {
  f.Field("id", &dashboardWrittenRow::id);
  f.Field("reservation", &dashboardWrittenRow::reservation);
}

void dashboardAnswer::JsonFields(json::Fields<dashboardAnswer>& f) {
  f.Field("ok", &dashboardAnswer::ok);
  f.Field("error", &dashboardAnswer::error);
  f.Field("data", &dashboardAnswer::data);
  f.Field("message", &dashboardAnswer::message);
}

// Decodes into the base part, since the derived answer adds judgement but no members of its own.
Error from_json(const json::Value& j, dashboardWriteAnswer& out, json::Decoder& d) {
  return d.Decode(j, static_cast<dashboardAnswer&>(out));
}
Error from_json(const json::Value& j, dashboardNoteAnswer& out, json::Decoder& d) {
  return d.Decode(j, static_cast<dashboardAnswer&>(out));
}

// Unmarshal returns an error, so the negated calls mean success.
// {"message":{"data":null},"data":{"id":17}} skips the null and yields row 17 from "data".
std::optional<dashboardWrittenRow> dashboardAnswer::writtenRow() const {
  if (!message.empty()) {
    messageRow m;
    if (!json::Unmarshal(message.text, m) && m.data.has_value()) return m.data;
  }
  if (!data.empty()) {
    dashboardWrittenRow row;
    if (!json::Unmarshal(data.text, row)) return row;
  }
  return std::nullopt;
}

// A present "ok" decides alone, even beside "error":true. Without it the answer must prove the
// write: the echoed row has to carry the requested status, and its id may be missing but not
// different. An empty answer therefore confirms nothing.
bool dashboardWriteAnswer::confirms(std::string_view status, std::string_view dashboardID) const {
  if (ok.has_value()) return *ok;
  if (error.value_or(false)) return false;
  auto row = writtenRow();
  if (!row || row->reservation != status) return false;
  return row->id.String().empty() || row->id.String() == dashboardID;
}

// The default is the reverse of confirms: an answer that says nothing is no refusal. An echoed row
// with another id refuses even when "ok" is true, so for order 17 {"ok":true,"data":{"id":"18"}}
// is refused.
bool dashboardNoteAnswer::refuses(std::string_view dashboardID) const {
  if ((ok.has_value() && !*ok) || error.value_or(false)) return true;
  auto row = writtenRow();
  if (!row || row->id.String().empty()) return false;
  return row->id.String() != dashboardID;
}

Result<std::shared_ptr<Interim>> NewInterim(tenant::ID owner, std::shared_ptr<InterimSession> session, shop::Clock now,
                                            bool dryRun, Rehearsing rehearsing, History history) {
  if (owner.IsZero() || owner.Validate()) return Fail(kErrNeedOwner);
  if (session == nullptr) return Fail(kErrNeedSession);
  if (!now) return Fail(kErrNeedClock);
  return std::make_shared<Interim>(std::move(owner), std::move(session), std::move(now), dryRun, std::move(rehearsing),
                                   std::move(history));
}

Result<bool> Interim::rehearses(const Context& ctx, const tenant::ID& pharmacy) const {
  // A dry run is settled before the callback is asked, so a failing callback cannot disturb it.
  // Otherwise the callback's error goes to the caller instead of being read as yes or no.
  if (dryRun) return true;
  if (!rehearsing) return false;
  return rehearsing(ctx, pharmacy);
}

Result<json::RawMessage> Interim::writeOrder(const Context& ctx, const json::RawMessage& body) const {
  // Both attempts carry the same body; the second is sent just when the first fails with a missing
  // route, so a rate limit or network error does not repeat the write.
  return routes.call<json::RawMessage>(
      routeNotFound, [&] { return session->Write(ctx, "/api/account/dashboard/order", body); },
      [&] { return session->Write(ctx, "/api/v1/views/orders/update/{pharmacyId}", body); });
}

Result<targetedResult> Interim::targetedPage(const Context& ctx, const orders::OrderNumber& number) const {
  zeredivaview::Request req;
  req.pagination = {1, static_cast<std::int64_t>(shop::kMaxTargetedRows)};
  req.filters.emplace().items.push_back(zeredivaview::Filter{"orderNr", "=", json::Value::String(number.String())});
  auto body = json::Marshal(req);
  if (!body) return Fail(apperr::Internal(body.error()));
  auto raw = session->View(ctx, "orders/orders", json::RawMessage(std::move(*body)));
  if (!raw) return Fail(raw.error());
  targetedAnswer answer;
  if (json::Unmarshal(raw->text, answer)) return Fail(unexpected());

  targetedResult out;
  out.orders.reserve(answer.data.data.size());
  out.rows.reserve(answer.data.data.size());
  for (const json::RawMessage& r : answer.data.data) {
    shop::wireOrder wire;
    RawRow row;
    // Both decodings must succeed, and one bad row fails the whole page; this keeps orders and
    // rows aligned by index.
    if (json::Unmarshal(r.text, wire) || json::Unmarshal(r.text, row)) return Fail(unexpected());
    out.orders.push_back(wire.Order(time::Zone::UTC()));
    out.rows.push_back(std::move(row));
  }
  out.hasMore = answer.data.meta.pagination.pageCount > 1;
  // All four conditions are needed: a missing "error" or total leaves this false, and so does a
  // total of 2 with one row listed.
  out.exactlyOne = answer.error.has_value() && !*answer.error && answer.data.meta.pagination.total == 1 &&
                   answer.data.data.size() == 1;
  return out;
}

Result<shop::FilteredPage> Interim::OrderPage(const Context& ctx, const tenant::ID& pharmacy,
                                              const orders::OrderNumber& number) const {
  // Checked before the session is used, so a request for another pharmacy causes no dashboard
  // call.
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  auto page = targetedPage(ctx, number);
  if (!page) return Fail(page.error());
  return shop::FilteredPage{std::move(page->orders), page->hasMore};
}

Result<targetedOrder> Interim::lookupTargeted(const Context& ctx, const tenant::ID&,
                                              const orders::OrderNumber& number) const {
  auto page = targetedPage(ctx, number);
  if (!page) return Fail(page.error());
  auto picked = shop::SelectTargeted(page->orders, page->hasMore, number);
  if (!picked) return Fail(picked.error());
  targetedOrder out{std::move(*picked), std::nullopt};
  // With exactlyOne set the page holds a single row, so the front row belongs to the picked order.
  if (page->exactlyOne) out.row = std::move(page->rows.front());
  return out;
}

Result<shop::Order> Interim::Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
  if (Error err = shop::RequireTenant(owner, pharmacy)) return Fail(err);
  auto parsed = orders::ParseOrderNumber(number);
  if (!parsed) return Fail(parsed.error());
  // Passes itself as the targeted source, whose page read is the OrderPage override above.
  return shop::LookupOrder(ctx, pharmacy, *this, *parsed);
}

}  // namespace veltrano::interim
