// The pinboard: notes are only pinned and taken down, never changed, so no revision guards them.
#include "server/plugins/pinboard/pinboard.h"

#include <string>

#include "base/json/record.h"
#include "base/rand.h"
#include "base/text.h"
#include "server/internal/httpapi/response/response.h"
#include "server/plugin/answers.h"

namespace veltrano::plugins::pinboard {
namespace {

// 365 days of 24 hours, 8760 hours in all, used below as the retention age of the notes
// collection.
constexpr time::Duration kNoteAge = std::chrono::hours(24 * 365);

// Serves both as the request body and as the stored payload, so renaming the JSON key would affect
// clients and notes already stored.
struct note {
  std::string text;
  static void JsonFields(json::Fields<note>& f) { f.Field("text", &note::text); }
};

struct noteView {
  std::string id;
  std::string text;
  response::Instant createdAt;
  static void JsonFields(json::Fields<noteView>& f) {
    f.Field("id", &noteView::id);
    f.Field("text", &noteView::text);
    f.Field("createdAt", &noteView::createdAt);
  }
};

struct noteList {
  std::vector<noteView> notes;
  static void JsonFields(json::Fields<noteList>& f) { f.Field("notes", &noteList::notes); }
};

// Holds no state of a single request; the handlers take the pharmacy from the request's context
// each time.
struct board {
  plugin::Host host;
  store::Collection notes;

  // Answers with a single page of at most kListLimit notes and passes no cursor on, so notes
  // beyond it are not shown. The answer is written after the loop, which lets one unreadable note
  // turn the whole request into an error instead of a partial list.
  void list(http::ResponseWriter& w, http::Request& r) const {
    const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
    auto page = host.Documents().List(
        r.Context(), pharmacy, notes,
        store::ListQuery{.Limit = kListLimit, .After = {}, .Descending = true, .ExcludeIDPrefixes = {}});
    if (!page) return plugin::Fail(w, page.error());
    noteList answer;
    for (const store::Record& rec : page->Records) {
      note n;
      if (Error err = json::Unmarshal(rec.Payload, n)) {
        return plugin::Fail(w, errors::Errorf("pinboard: read note %q: %w", rec.ID, err));
      }
      answer.notes.push_back(noteView{rec.ID, std::move(n.text), response::Instant(rec.CreatedAt)});
    }
    plugin::JSON(w, 200, answer);
  }

  void pin(http::ResponseWriter& w, http::Request& r) const {
    note input;
    if (!plugin::Decode(w, r, input)) return;
    // Trimming comes before the checks, so a text of blanks counts as empty and outer blanks do
    // not use up the length. The variable may share its name with the namespace, because a name
    // before :: is looked up without regard to variables.
    const std::string text(text::TrimSpace(input.text));
    plugin::Faults faults = plugin::NewFaults();
    if (text.empty()) {
      faults.Required("text");
    } else if (text::RuneCount(text) > kMaxTextLength) {
      faults.TooLong("text", static_cast<std::int64_t>(kMaxTextLength));
    }
    // Covers both faults above; nothing has been stored at this point.
    if (Error err = faults.Err()) return plugin::Fail(w, err);
    auto payload = json::Marshal(note{text});
    if (!payload) return plugin::Fail(w, payload.error());
    auto id = rand::HexToken(16);
    if (!id) return plugin::Fail(w, id.error());
    const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
    // Expected version 0 means the id must not exist yet, so a repeated random id fails instead of
    // overwriting another note.
    auto stored = host.Documents().Put(
        r.Context(), pharmacy, notes,
        store::PutRequest{.ID = *id, .Payload = std::move(*payload), .Indexes = {}, .ExpectedVersion = 0});
    if (!stored) return plugin::Fail(w, stored.error());
    // The id and creation time come from the stored record, as they do in the list, and the text
    // is the trimmed one.
    plugin::JSON(w, 201, noteView{stored->ID, text, response::Instant(stored->CreatedAt)});
  }

  // The delete is limited to the pharmacy of the request's context, so the id from the path alone
  // does not select a note.
  void takeDown(http::ResponseWriter& w, http::Request& r) const {
    const tenant::ID pharmacy = plugin::PharmacyOf(r.Context());
    if (Error err = host.Documents().Delete(r.Context(), pharmacy, notes, r.PathValue("id"))) {
      return plugin::Fail(w, err);
    }
    w.WriteHeader(204);
  }
};

}  // namespace

std::vector<plugin::Route> Routes(const plugin::Host& host) {
  // Each handler below captures its own copy of the board, since this local is gone once the
  // routes are returned.
  const board b{host, host.Collection("notes")};
  return {
      plugin::Route("GET", "/notes", [b](http::ResponseWriter& w, http::Request& r) { b.list(w, r); }),
      plugin::Route("POST", "/notes", [b](http::ResponseWriter& w, http::Request& r) { b.pin(w, r); }),
      plugin::Route("DELETE", "/notes/{id}", [b](http::ResponseWriter& w, http::Request& r) { b.takeDown(w, r); }),
  };
}

const std::shared_ptr<const plugin::Plugin>& Declaration() {
  // A function-local static is initialized once, even when first calls run at the same time, and
  // lives on, which keeps the returned reference valid.
  static const std::shared_ptr<const plugin::Plugin> declared =
      plugin::Define(std::string(kPluginID), std::nullopt,
                     {{.Name = "notes",
                       .Class = plugin::DataClass::Encrypted,
                       .Backup = plugin::CarryInBackups("notes are written by hand and exist nowhere else"),
                       .Retention = plugin::MaxAge(kNoteAge)}},
                     Routes, nullptr, nullptr, {}, nullptr);
  return declared;
}

}  // namespace veltrano::plugins::pinboard
