/*
 * Serves the terminal's event log over HTTP: a filtered, paged listing, a retry of one event and a
 * resend of one event. For a listing, the query string becomes a checked Filter, List walks the
 * stored events newest first and collects the matching ones, and ViewOf turns them into their JSON
 * shape. What a row says can depend on newer rows, so List keeps sets of box keys as it walks and
 * updates them before it filters. Retry and resend check the id in the path, leave the work to
 * Terminal and answer with the same event shape.
 */
#include <chrono>
#include <map>

#include "base/json/record.h"
#include "base/net/url.h"
#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/plugin/answers.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace veltrano::plugins::pickupterminal {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultLimit = 200;
// A larger limit is refused as an invalid parameter, not cut down to this value.
constexpr std::int64_t kMaxLimit = 500;
// The time filter goes by when an event occurred, but the scan stops by when it was read. The
// slack keeps the scan going a day further back, so an event whose own time lies up to 24 hours
// after its read time is still found.
constexpr time::Duration kFromSlack = 24h;

// One event as the client gets it; an unset optional becomes null. Unlike the other fields,
// resendable is not taken from the stored event, because it depends on newer events, so the caller
// has to work it out.
struct EventView {
  std::string id;
  std::optional<std::string> direction;
  std::string orderNumber, deviceStatus, pickupCode, customerNumber, compartment;
  std::optional<response::Instant> occurredAt;
  response::Instant readAt;
  std::string raw, outcome;
  std::optional<std::string> code, reason, status;
  bool mailed = false;
  std::int64_t attempts = 0;
  std::optional<response::Instant> nextAttemptAt, processedAt, resentAt;
  bool resendable = false;

  static void JsonFields(json::Fields<EventView>& f) {
    f.Field("id", &EventView::id);
    f.Field("direction", &EventView::direction);
    f.Field("orderNumber", &EventView::orderNumber);
    f.Field("deviceStatus", &EventView::deviceStatus);
    f.Field("pickupCode", &EventView::pickupCode);
    f.Field("customerNumber", &EventView::customerNumber);
    f.Field("compartment", &EventView::compartment);
    f.Field("occurredAt", &EventView::occurredAt);
    f.Field("readAt", &EventView::readAt);
    f.Field("raw", &EventView::raw);
    f.Field("outcome", &EventView::outcome);
    f.Field("code", &EventView::code);
    f.Field("reason", &EventView::reason);
    f.Field("status", &EventView::status);
    f.Field("mailed", &EventView::mailed);
    f.Field("attempts", &EventView::attempts);
    f.Field("nextAttemptAt", &EventView::nextAttemptAt);
    f.Field("processedAt", &EventView::processedAt);
    f.Field("resentAt", &EventView::resentAt);
    f.Field("resendable", &EventView::resendable);
  }
};

std::optional<std::string> TextOrNil(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

EventView ViewOf(const StoredEvent& stored, bool resendable) {
  const Event& e = stored.Event;
  // Designated initializers must follow the order in which EventView declares its fields, so a
  // field moved there has to move here too.
  return EventView{
      .id = stored.ID,
      .direction = TextOrNil(e.Direction),
      .orderNumber = e.OrderNumber,
      .deviceStatus = e.DeviceStatus,
      .pickupCode = e.PickupCode,
      .customerNumber = e.Customer,
      .compartment = e.Compartment,
      .occurredAt = plugin::InstantOrNil(e.OccurredAt),
      .readAt = response::Instant(e.ReadAt),
      .raw = e.Raw,
      .outcome = e.Outcome,
      .code = TextOrNil(e.Code),
      .reason = TextOrNil(e.Reason),
      .status = TextOrNil(e.Status),
      .mailed = e.Mailed,
      .attempts = e.Attempts,
      .nextAttemptAt = plugin::InstantOrNil(e.NextAttemptAt),
      .processedAt = plugin::InstantOrNil(e.ProcessedAt),
      .resentAt = plugin::InstantOrNil(e.ResentAt),
      .resendable = resendable,
  };
}

struct LogPage {
  std::vector<EventView> events;
  // Set only when a further match was found beyond this page; null tells the client that it has
  // reached the end.
  std::optional<std::string> nextCursor;

  static void JsonFields(json::Fields<LogPage>& f) {
    f.Field("events", &LogPage::events);
    f.Field("nextCursor", &LogPage::nextCursor);
  }
};

struct ResendAnswer {
  EventView event;
  bool queued = false;
  std::optional<std::string> jobId;

  static void JsonFields(json::Fields<ResendAnswer>& f) {
    f.Field("event", &ResendAnswer::event);
    f.Field("queued", &ResendAnswer::queued);
    f.Field("jobId", &ResendAnswer::jobId);
  }
};

struct Filter {
  // Both bounds are inclusive.
  std::optional<time::Time> from, to;
  std::string direction;  // "in", "out" or empty; in-only sets "in" and inOnly
  bool inOnly = false;
  std::string outcome;
  std::string q;  // folded; empty matches everything
  std::int64_t limit = kDefaultLimit;
  std::string after;
};

// An exact, case-sensitive match. An empty outcome in the query is therefore refused rather than
// read as no filter.
bool Outcome(std::string_view s) {
  return s == kPending || s == kDone || s == kUnchanged || s == kSkipped || s == kFailed || s == kUnreadable;
}

// The filter of the query; any unknown, repeated or bad parameter is ErrInvalidParameter.
Result<Filter> FilterOf(std::string_view rawQuery) {
  Result<net::Values> query = net::ParseQuery(rawQuery);
  if (!query) return Fail(plugin::ErrInvalidParameter);
  Filter f;
  for (const auto& [key, values] : *query) {
    // A repeated key such as q=a&q=b arrives as one key with two values, and neither is picked
    // over the other.
    if (values.size() != 1) return Fail(plugin::ErrInvalidParameter);
    // Trimming comes before the checks, so limit=%20500%20 counts as 500.
    const std::string value(text::TrimSpace(values[0]));
    if (key == "q") {
      f.q = paging::Fold(value);
    } else if (key == "from" || key == "to") {
      Result<time::Time> t = time::ParseRFC3339(value);
      if (!t) return Fail(plugin::ErrInvalidParameter);
      (key == "from" ? f.from : f.to) = *t;
    } else if (key == "direction") {
      if (value == "in-only") {
        f.direction = "in";
        f.inOnly = true;
      } else if (value == "in" || value == "out") {
        f.direction = value;
      } else {
        return Fail(plugin::ErrInvalidParameter);
      }
    } else if (key == "outcome") {
      if (!Outcome(value)) return Fail(plugin::ErrInvalidParameter);
      f.outcome = value;
    } else if (key == "limit") {
      // Only plain digits reach the parser, so a sign or an empty value is refused here. The range
      // check then accepts 1 to 500.
      const bool digits =
          !value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      Result<std::int64_t> n =
          digits ? strconv::ParseInt(value) : Result<std::int64_t>(Fail(plugin::ErrInvalidParameter));
      if (!n || *n < 1 || *n > kMaxLimit) return Fail(plugin::ErrInvalidParameter);
      f.limit = *n;
    } else if (key == "after") {
      // Only the form of the id is checked; the log is not asked whether such an event exists.
      if (!ClaimOf(value)) return Fail(plugin::ErrInvalidParameter);
      f.after = value;
    } else {
      return Fail(plugin::ErrInvalidParameter);
    }
  }
  return f;
}

// An unset condition lets the event pass. An event without a time of its own, such as an
// unreadable line, is judged by its read time.
bool Matches(const Filter& f, const Event& e) {
  const time::Time at = e.OccurredAt.value_or(e.ReadAt);
  if (f.from && at.Before(*f.from)) return false;
  if (f.to && at.After(*f.to)) return false;
  if (!f.direction.empty() && e.Direction != f.direction) return false;
  if (!f.outcome.empty() && e.Outcome != f.outcome) return false;
  if (f.q.empty()) return true;
  const std::string reference = e.Reference.empty() ? OrderFieldOf(e) : e.Reference;
  for (const std::string* field : {&e.OrderNumber, &reference, &e.PickupCode, &e.Compartment}) {
    // Both sides are folded, f.q already in FilterOf, so fach-ä7 finds Fach-Ä7.
    if (paging::Fold(*field).find(f.q) != std::string::npos) return true;
  }
  return false;
}

// Builds one page in a single walk. The walk starts at the newest event for later pages too,
// because the key sets need the events that earlier pages have shown.
Result<LogPage> List(const Terminal& t, const Context& ctx, const tenant::ID& pharmacy, const Filter& f) {
  LogPage page;
  BoxKeys marked;  // boxes seen in newer events, for in-only
  BoxKeys later;   // keys of newer take-outs and put-ins that were not skipped
  // Read time follows creation order, so a file claimed long ago but read only now is not cut off.
  const std::optional<time::Time> oldest = f.from ? std::optional(f.from->Add(-kFromSlack)) : std::nullopt;
  // Returning true goes on to the next event; false ends the scan early, which is not an error.
  Error err = t.scan(ctx, pharmacy, [&](const StoredEvent& stored) {
    const Event& e = stored.Event;
    BoxKeys keys = KeysOf(e);
    bool seen = false;
    if (f.inOnly) {
      // The lookup must come before the insert, or an event would find its own keys and hide
      // itself. Marking ignores direction and filter, so a take-out hides the older put-in of its
      // box.
      seen = AnyIn(keys, marked);
      marked.insert(keys.begin(), keys.end());
    }
    // Asked before this event adds its own keys. A skipped put-in adds none, so it does not keep
    // an older one from being resent, while a take-out adds its keys whatever its outcome.
    const bool resendable = ResendableKind(e) && !AnyIn(keys, later);
    // The keys' last use: their nodes move over rather than being copied.
    if (e.Direction == "out" || (e.Direction == "in" && e.Outcome != kSkipped)) later.merge(keys);
    // The cursor applies only after the keys were recorded. Skipping earlier would let a later
    // page show an emptied box as still filled or resendable.
    if (!f.after.empty() && stored.ID >= f.after) return true;
    // With from at 10:30 on 5 March, the scan ends at the first event read before 10:30 on 4
    // March.
    if (oldest && e.ReadAt.Before(*oldest)) return false;
    if (seen) return true;
    if (!Matches(f, e)) return true;
    // The cursor is set only once a match turns up that no longer fits, so a page that is exactly
    // full with nothing after it has none.
    if (static_cast<std::int64_t>(page.events.size()) == f.limit) {
      page.nextCursor = page.events.back().id;
      return false;
    }
    page.events.push_back(ViewOf(stored, resendable));
    return true;
  });
  if (err) return Fail(err);
  return page;
}

// The path's event id, or an answered not-found.
std::optional<std::string> EventIDOf(http::ResponseWriter& w, const http::Request& r) {
  std::string id = r.PathValue("id");
  // A malformed id gets the same answer as an unknown one. The response is already written when
  // nullopt is returned, so the caller must write nothing more.
  if (!ClaimOf(id)) {
    plugin::Fail(w, plugin::ErrNotFound);
    return std::nullopt;
  }
  return id;
}

}  // namespace

std::vector<plugin::Route> Terminal::routes() const {
  // The handlers capture copies of this object and so hold no pointer to it.
  const Terminal t = *this;
  return {
      plugin::Route("GET", "/log",
                    [t](http::ResponseWriter& w, http::Request& r) {
                      Result<Filter> f = FilterOf(r.URL.RawQuery);
                      if (!f) {
                        plugin::Fail(w, f.error());
                        return;
                      }
                      Result<LogPage> page = List(t, r.Context(), plugin::PharmacyOf(r.Context()), *f);
                      if (!page) {
                        plugin::Fail(w, page.error());
                        return;
                      }
                      plugin::JSON(w, 200, *page);
                    }),
      plugin::Route("POST", "/log/{id}/retry",
                    [t](http::ResponseWriter& w, http::Request& r) {
                      const std::optional<std::string> id = EventIDOf(w, r);
                      if (!id) return;
                      const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
                      Result<StoredEvent> e = t.retry(r.Context(), pharmacy, *id);
                      if (!e) {
                        plugin::Fail(w, e.error());
                        return;
                      }
                      // The retry has already happened, so an error in this check only makes
                      // resendable false and does not fail the request.
                      Result<bool> resendable = t.stillResendable(r.Context(), pharmacy, *e);
                      plugin::JSON(w, 200, ViewOf(*e, resendable && *resendable));
                    }),
      plugin::Route("POST", "/log/{id}/resend",
                    [t](http::ResponseWriter& w, http::Request& r) {
                      const std::optional<std::string> id = EventIDOf(w, r);
                      if (!id) return;
                      Result<Resent> sent = t.resend(r.Context(), plugin::PharmacyOf(r.Context()), *id);
                      if (!sent) {
                        plugin::Fail(w, sent.error());
                        return;
                      }
                      // Only the kind of event decides resendable here; newer events are not
                      // looked up for this answer.
                      plugin::JSON(w, 200,
                                   ResendAnswer{ViewOf(sent->Event, ResendableKind(sent->Event.Event)), sent->Queued,
                                                TextOrNil(sent->JobID)});
                    }),
  };
}

}  // namespace veltrano::plugins::pickupterminal
