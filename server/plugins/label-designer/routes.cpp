// The label designer's nine routes on the server window.
#include <algorithm>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/plugin/answers.h"
#include "server/plugins/label-designer/designer.h"

namespace veltrano::plugins::labeldesigner {
namespace {

// ---- bodies ----

struct layoutInput {
  // Compared on an update only; a creation does not look at it.
  std::string revision;
  std::string name;
  labellayout::Layout layout;
  static void JsonFields(json::Fields<layoutInput>& f) {
    f.Field("revision", &layoutInput::revision);
    f.Field("name", &layoutInput::name);
    f.Field("layout", &layoutInput::layout);
  }
};

struct chooseInput {
  // The revision of the choices as a whole, not of the layout being chosen; "0" while no choices
  // are stored.
  std::string revision;
  std::string kind;
  // Empty takes the kind's choice away, so that the standard layout prints again.
  std::string layoutId;
  static void JsonFields(json::Fields<chooseInput>& f) {
    f.Field("revision", &chooseInput::revision);
    f.Field("kind", &chooseInput::kind);
    f.Field("layoutId", &chooseInput::layoutId);
  }
};

struct screenInput {
  // Null, or a body without the member, removes the stored calibration. The same type is sent back
  // as the answer.
  std::optional<double> pxPerMm;
  static void JsonFields(json::Fields<screenInput>& f) { f.Field("pxPerMm", &screenInput::pxPerMm); }
};

struct layoutOnly {
  labellayout::Layout layout;
  static void JsonFields(json::Fields<layoutOnly>& f) { f.Field("layout", &layoutOnly::layout); }
};

struct previewInput {
  labellayout::Layout layout;
  std::string record;
  static void JsonFields(json::Fields<previewInput>& f) {
    f.Field("layout", &previewInput::layout);
    f.Field("record", &previewInput::record);
  }
};

struct contentInput {
  std::string kind;
  // Empty asks for the list of records along with the content; a given record brings the content
  // alone.
  std::string record;
  static void JsonFields(json::Fields<contentInput>& f) {
    f.Field("kind", &contentInput::kind);
    f.Field("record", &contentInput::record);
  }
};

// ---- answers ----

struct layoutView {
  std::string id;
  std::string name;
  std::string kind;
  labellayout::Layout layout;
  // The text a client sends back to update or remove this layout; it must match exactly.
  std::string revision;
  response::Instant updatedAt;
  static void JsonFields(json::Fields<layoutView>& f) {
    f.Field("id", &layoutView::id);
    f.Field("name", &layoutView::name);
    f.Field("kind", &layoutView::kind);
    f.Field("layout", &layoutView::layout);
    f.Field("revision", &layoutView::revision);
    f.Field("updatedAt", &layoutView::updatedAt);
  }
};

struct labelView {
  std::string kind;
  std::string caption;
  // As the label model gives them: null when it has none for the kind.
  std::optional<std::vector<labellayout::Field>> fields;
  std::optional<std::vector<labellayout::Variable>> variables;
  labellayout::Layout standard;
  // Empty when the kind has no entry among the choices.
  std::string activeId;
  static void JsonFields(json::Fields<labelView>& f) {
    f.Field("kind", &labelView::kind);
    f.Field("caption", &labelView::caption);
    f.Field("fields", &labelView::fields);
    f.Field("variables", &labelView::variables);
    f.Field("standard", &labelView::standard);
    f.Field("activeId", &labelView::activeId);
  }
};

struct overviewView {
  std::vector<labelView> labels;
  std::vector<layoutView> layouts;
  // The revision to send with the next choice; it moves with the choices and not with changes to
  // the layouts.
  std::string activeRevision;
  std::optional<double> screenPxPerMm;
  plugin::LabelTypeMetrics typeMetrics;
  static void JsonFields(json::Fields<overviewView>& f) {
    f.Field("labels", &overviewView::labels);
    f.Field("layouts", &overviewView::layouts);
    f.Field("activeRevision", &overviewView::activeRevision);
    f.Field("screenPxPerMm", &overviewView::screenPxPerMm);
    f.Field("typeMetrics", &overviewView::typeMetrics);
  }
};

struct validationView {
  std::vector<labellayout::Problem> problems;
  std::vector<labellayout::Problem> warnings;
  std::vector<plugin::LabelRollLegibility> legibility;
  static void JsonFields(json::Fields<validationView>& f) {
    f.Field("problems", &validationView::problems);
    f.Field("warnings", &validationView::warnings);
    f.Field("legibility", &validationView::legibility);
  }
};

// "records", then the members of the content at the same level.
struct contentView {
  std::vector<plugin::LabelRecord> records;
  plugin::LabelContent content;
};

// Written by hand because the members of the content stand beside "records" and not in an object
// of their own.
void to_json(json::Writer& w, const contentView& v) {
  w.BeginObject();
  w.Key("records");
  json::Encode(w, v.records);
  w.Key("lines");
  json::Encode(w, v.content.Values.Lines);
  w.Key("variables");
  json::Encode(w, v.content.Values.Variables);
  w.Key("logo");
  w.String(v.content.LogoURL);
  w.EndObject();
}

// Turns an empty list into none, so that the answer carries null and not an empty array.
template <class T>
std::optional<std::vector<T>> orNull(std::vector<T> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

const apperr::Error kNotFound = apperr::NotFound("resource.not_found");
const apperr::Error kConflict = apperr::Conflict("resource.conflict");

// Id, version and time come from the store's record and the rest from the layout, so a write can
// answer with the new revision without reading the layout again.
layoutView viewOf(const store::Record& rec, const storedLayout& stored) {
  return layoutView{rec.ID,
                    stored.Name,
                    stored.Layout.Kind.String(),
                    stored.Layout,
                    revisionOf(rec.Version),
                    response::Instant(rec.UpdatedAt)};
}

// The store's not-found of a layout as the API's, every other error unchanged.
Error layoutError(const Error& err) { return errors::Is(err, store::kErrNotFound) ? Error(kNotFound) : err; }

// ---- shared steps ----

bool noQuery(http::ResponseWriter& w, const http::Request& r) {
  // ForceQuery catches a target that ends in a bare "?", where the raw query itself is empty.
  if (r.URL.RawQuery.empty() && !r.URL.ForceQuery) return true;
  plugin::Fail(w, plugin::ErrInvalidParameter);
  return false;
}

// On false the answer has already been written and the handler must only return. The query is
// checked first, so a request with a stray query is refused before its body is decoded.
template <class T>
bool body(http::ResponseWriter& w, http::Request& r, T& target) {
  return noQuery(w, r) && plugin::Decode(w, r, target);
}

// Sends the error of a failed result or the value with the given status, so each handler writes
// exactly one answer.
template <class T>
void answer(http::ResponseWriter& w, int status, const Result<T>& value) {
  if (!value) return plugin::Fail(w, value.error());
  plugin::JSON(w, status, *value);
}

// The trimmed name and the layout of a creation or update.
Result<storedLayout> checked(const designer& d, const layoutInput& in) {
  // Trimmed before the checks, so "  Haus  " is kept as "Haus" and a name of blanks counts as
  // empty.
  storedLayout out{std::string(text::TrimSpace(in.name)), in.layout};
  plugin::Faults faults = plugin::NewFaults();
  // The length is counted in characters and not bytes: 80 times "ä" fits, although it takes 160
  // bytes in UTF-8.
  if (out.Name.empty()) {
    faults.Required("name");
  } else if (text::RuneCount(out.Name) > kMaxNameLength) {
    faults.TooLong("name", static_cast<std::int64_t>(kMaxNameLength));
  }
  // Collected with the name's fault, so that one answer can name both fields.
  if (!d.prints(in.layout.Kind)) faults.Malformed("kind");
  if (Error err = faults.Err()) return Fail(err);
  // Runs only once name and kind are accepted; a refusal here is a single error that names no
  // field.
  if (!plugin::ValidateLabelLayout(in.layout).empty()) return Fail(plugin::ErrLayoutInvalid);
  return out;
}

Error kindNotOffered() { return plugin::NewFaults().Malformed("kind").Err(); }

// ---- the routes ----

Result<overviewView> overviewOf(const designer& d, const Context& ctx, const tenant::ID& pharmacy) {
  // The choices are read once, so the active ids and the active revision in the answer belong to
  // the same version.
  auto choices = d.readActive(ctx, pharmacy);
  if (!choices) return Fail(choices.error());
  auto screen = d.readScreen(ctx, pharmacy);
  if (!screen) return Fail(screen.error());
  overviewView out;
  // Follows the host's kinds in their order; a stored choice for a kind the host does not offer
  // does not appear here.
  for (const plugin::LabelKindInfo& k : d.host.LabelKinds()) {
    auto chosen = choices->first.find(k.Kind);
    out.labels.push_back(labelView{k.Kind, k.Caption, orNull(plugin::LabelLayoutFields(k.Kind)),
                                   orNull(plugin::LabelLayoutVariables(k.Kind)), plugin::StandardLabelLayout(k.Kind),
                                   chosen == choices->first.end() ? std::string() : chosen->second});
  }
  // Reads page after page until the store gives no further cursor. With full pages of 200, 450
  // layouts take three reads.
  store::ListQuery page{.Limit = kLayoutPage, .After = {}, .Descending = false, .ExcludeIDPrefixes = {}};
  for (;;) {
    auto listed = d.host.Documents().List(ctx, pharmacy, d.layouts, page);
    if (!listed) return Fail(listed.error());
    for (const store::Record& rec : listed->Records) {
      storedLayout stored;
      // One payload that cannot be read fails the whole overview, and the error names the layout's
      // id.
      if (Error err = json::Unmarshal(rec.Payload, stored)) {
        return Fail(errors::Errorf("label-designer: read layout %q: %w", rec.ID, err));
      }
      out.layouts.push_back(viewOf(rec, stored));
    }
    if (listed->NextCursor.empty()) break;
    page.After = listed->NextCursor;
  }
  // Compares the names byte by byte, so "Vorrat" comes before "apotheke". Names may repeat, and
  // the order among equal ones is not fixed.
  std::ranges::sort(out.layouts, [](const layoutView& a, const layoutView& b) { return a.name < b.name; });
  out.activeRevision = revisionOf(choices->second);
  out.screenPxPerMm = *screen;
  out.typeMetrics = plugin::LabelLayoutTypeMetrics();
  return out;
}

// Stores a checked layout under a fresh id. Names need not be unique, since only the id tells
// layouts apart.
Result<layoutView> createLayout(const designer& d, const Context& ctx, const tenant::ID& pharmacy,
                                const layoutInput& in) {
  auto stored = checked(d, in);
  if (!stored) return Fail(stored.error());
  // Expected version 0 requires that the id is not taken, so a creation can never overwrite an
  // existing layout.
  auto rec = d.putJSON(ctx, pharmacy, d.layouts, newID(), 0, *stored);
  if (!rec) return Fail(rec.error());
  return viewOf(*rec, *stored);
}

// Replaces name and layout whole, in the order existence, revision, input, kind. A client with a
// stale revision therefore hears of the conflict and not of faults in its input.
Result<layoutView> updateLayout(const designer& d, const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                const layoutInput& in) {
  auto current = d.readLayout(ctx, pharmacy, id);
  if (!current) return Fail(layoutError(current.error()));
  // Compared as text, so "01" does not match version 1 and a revision that is not a number matches
  // nothing.
  if (in.revision != revisionOf(current->second.Version)) return Fail(kConflict);
  auto stored = checked(d, in);
  if (!stored) return Fail(stored.error());
  // A layout keeps its kind for life. The choices map a kind to an id, and a changed kind would
  // leave an entry pointing to a layout for other labels.
  if (!(stored->Layout.Kind == current->first.Layout.Kind)) return Fail(plugin::ErrLayoutInvalid);
  // Two updates may both pass the comparison above; writing at the version read lets the store
  // refuse the later one.
  auto rec = d.putJSON(ctx, pharmacy, d.layouts, id, current->second.Version, *stored);
  if (!rec) return Fail(rec.error());
  return viewOf(*rec, *stored);
}

// Removes a layout together with leftover choices that name it, all in one transaction, so a
// refusal at a later step leaves the choices as they were.
Error removeLayout(const designer& d, const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                   const std::string& revision) {
  return d.host.InTx(ctx, [&](const plugin::Host& tx) -> Error {
    // The copy keeps the collections but takes the transaction's host, so that its reads and
    // writes belong to the transaction.
    designer in = d;
    in.host = tx;
    auto current = in.readLayout(ctx, pharmacy, id);
    if (!current) return layoutError(current.error());
    if (revision != revisionOf(current->second.Version)) return kConflict;
    auto choices = in.readActive(ctx, pharmacy);
    if (!choices) return choices.error();
    bool dropped = false;
    // Goes through all entries, because the id may also stand under a kind that is not offered at
    // present. Such an entry is dropped, while one of an offered kind stops the removal.
    for (auto it = choices->first.begin(); it != choices->first.end();) {
      if (it->second != id) {
        ++it;
      } else if (in.prints(it->first)) {
        // A layout that prints cannot go; another one or the standard must be chosen first.
        return kConflict;
      } else {
        // erase returns the next entry, so the loop must not step on by itself here.
        it = choices->first.erase(it);
        dropped = true;
      }
    }
    // Without a dropped entry the choices are not written, and their revision stays valid for
    // clients that hold it.
    if (dropped) {
      if (Error err = in.writeActive(ctx, pharmacy, choices->second, choices->first)) return err;
    }
    // The rewrite at the version read makes a concurrent change of the layout fail the removal.
    auto rewritten = tx.Documents().Put(ctx, pharmacy, in.layouts,
                                        store::PutRequest{.ID = std::string(id),
                                                          .Payload = current->second.Payload,
                                                          .Indexes = {},
                                                          .ExpectedVersion = current->second.Version});
    if (!rewritten) return rewritten.error();
    // Delete takes no expected version; the rewrite just before it is what ties the removal to the
    // version checked.
    return tx.Documents().Delete(ctx, pharmacy, in.layouts, id);
  });
}

// Sets or clears the choice of one kind and answers with the whole overview, which brings the
// client the revision for its next change.
Result<overviewView> chooseLayout(const designer& d, const Context& ctx, const tenant::ID& pharmacy,
                                  const chooseInput& in) {
  // Only a real choice needs an offered kind at this point. A reset is judged later against the
  // stored entries, so that an entry of a kind no longer offered can still be cleared.
  if (!in.layoutId.empty() && !d.prints(in.kind)) return Fail(kindNotOffered());
  Error err = d.host.InTx(ctx, [&](const plugin::Host& tx) -> Error {
    designer t = d;
    t.host = tx;
    if (!in.layoutId.empty()) {
      auto chosen = t.readLayout(ctx, pharmacy, in.layoutId);
      if (!chosen) return layoutError(chosen.error());
      // The layout must be of the kind it is chosen for, and it is validated again, so a stored
      // layout that fails the present rules cannot become active.
      if (!(chosen->first.Layout.Kind == labellayout::Kind(in.kind)) ||
          !plugin::ValidateLabelLayout(chosen->first.Layout).empty()) {
        return plugin::ErrLayoutInvalid;
      }
    }
    auto choices = t.readActive(ctx, pharmacy);
    if (!choices) return choices.error();
    // Comes after the checks of the layout: a missing layout answers not found even when the
    // revision is stale too.
    if (in.revision != revisionOf(choices->second)) return kConflict;
    if (!in.layoutId.empty()) {
      // Replaces an earlier choice of the kind, as each kind has at most one.
      choices->first[in.kind] = in.layoutId;
    } else if (choices->first.erase(in.kind) == 0 && !t.prints(in.kind)) {
      // Reached when the kind has neither an entry nor a place among the offered ones. An offered
      // kind without an entry passes, and the write below still raises the revision.
      return kindNotOffered();
    }
    // Writes at the version read, so of two choices made at the same revision the store lets only
    // one through.
    return t.writeActive(ctx, pharmacy, choices->second, choices->first);
  });
  if (err) return Fail(err);
  // Read after the transaction with the outer designer, so the answer shows the stored state,
  // possibly with a later change by someone else.
  return overviewOf(d, ctx, pharmacy);
}

// Stores or removes the one calibration of the pharmacy. It carries no revision, so the last write
// wins.
Result<screenInput> keepScreen(const designer& d, const Context& ctx, const tenant::ID& pharmacy,
                               const screenInput& in) {
  if (!in.pxPerMm) {
    Error err = d.host.Documents().Delete(ctx, pharmacy, d.active, kScreenID);
    // A calibration that is already absent counts as removed, so the request can be repeated.
    if (err && !errors::Is(err, store::kErrNotFound)) return Fail(err);
    return in;
  }
  const double v = *in.pxPerMm;
  // Both limits are allowed: 1.5 and 20 pass, 1.49 and 20.01 do not. The negated form also refuses
  // NaN, which fails every comparison.
  if (!(v >= kMinPxPerMm && v <= kMaxPxPerMm)) return Fail(plugin::ErrInvalidParameter);
  auto put = d.putJSON(ctx, pharmacy, d.active, kScreenID, -1, storedScreen{v});
  if (!put) return Fail(put.error());
  return in;
}

Result<contentView> contentOf(const designer& d, const Context& ctx, const tenant::ID& pharmacy,
                              const contentInput& in) {
  // A kind that is not offered answers not found here, whereas a choice reports it as a fault of
  // the field.
  if (!d.prints(in.kind)) return Fail(kNotFound);
  contentView out;
  // With a record given, the list is not fetched and "records" goes out as an empty array.
  if (in.record.empty()) {
    auto records = d.host.LabelRecords(ctx, pharmacy, in.kind);
    if (!records) return Fail(records.error());
    out.records = std::move(*records);
  }
  // Asked for in both cases; an empty record is passed on as it is.
  auto content = d.host.LabelContent(ctx, pharmacy, in.kind, in.record);
  if (!content) return Fail(content.error());
  out.content = std::move(*content);
  return out;
}

}  // namespace

std::vector<plugin::Route> designer::administrationRoutes() const {
  // The handlers capture this copy by value, so they do not depend on the object the routes were
  // made from.
  const designer d = *this;
  using W = http::ResponseWriter;
  using R = http::Request;
  return {
      plugin::Route("GET", "/layouts",
                    [d](W& w, R& r) {
                      if (!noQuery(w, r)) return;
                      answer(w, 200, overviewOf(d, r.Context(), plugin::PharmacyOf(r.Context())));
                    }),
      plugin::Route("POST", "/layouts",
                    [d](W& w, R& r) {
                      layoutInput in;
                      if (!body(w, r, in)) return;
                      answer(w, 201, createLayout(d, r.Context(), plugin::PharmacyOf(r.Context()), in));
                    }),
      plugin::Route("PUT", "/layouts/{id}",
                    [d](W& w, R& r) {
                      layoutInput in;
                      if (!body(w, r, in)) return;
                      answer(w, 200,
                             updateLayout(d, r.Context(), plugin::PharmacyOf(r.Context()), r.PathValue("id"), in));
                    }),
      plugin::Route("DELETE", "/layouts/{id}",
                    [d](W& w, R& r) {
                      auto revision = revisionQuery(r);
                      // The revision comes in the query, so the shared check that refuses every
                      // query is not used on this route.
                      if (!revision) return plugin::Fail(w, plugin::ErrInvalidParameter);
                      if (Error err = removeLayout(d, r.Context(), plugin::PharmacyOf(r.Context()), r.PathValue("id"),
                                                   *revision)) {
                        return plugin::Fail(w, err);
                      }
                      w.WriteHeader(204);
                    }),
      plugin::Route("PUT", "/active",
                    [d](W& w, R& r) {
                      chooseInput in;
                      if (!body(w, r, in)) return;
                      answer(w, 200, chooseLayout(d, r.Context(), plugin::PharmacyOf(r.Context()), in));
                    }),
      plugin::Route("PUT", "/screen",
                    [d](W& w, R& r) {
                      screenInput in;
                      if (!body(w, r, in)) return;
                      answer(w, 200, keepScreen(d, r.Context(), plugin::PharmacyOf(r.Context()), in));
                    }),
      plugin::Route("POST", "/validate",
                    [](W& w, R& r) {
                      layoutOnly in;
                      if (!body(w, r, in)) return;
                      // Answers 200 even when the layout has problems, since they are the result
                      // asked for. Nothing is stored and no host service is needed, hence the
                      // empty capture.
                      plugin::JSON(
                          w, 200,
                          validationView{plugin::ValidateLabelLayout(in.layout), plugin::LabelLayoutWarnings(in.layout),
                                         plugin::LabelLayoutLegibility(in.layout)});
                    }),
      plugin::Route("POST", "/preview",
                    [d](W& w, R& r) {
                      previewInput in;
                      if (!body(w, r, in)) return;
                      // Draws the layout sent in the request and not a stored one, so a draft can
                      // be previewed before it is saved.
                      auto pdf =
                          d.host.PreviewLabel(r.Context(), plugin::PharmacyOf(r.Context()), in.layout, in.record);
                      if (!pdf) return plugin::Fail(w, pdf.error());
                      plugin::PDF(w, "etikett-vorschau", *pdf);
                    }),
      plugin::Route("POST", "/content",
                    [d](W& w, R& r) {
                      contentInput in;
                      if (!body(w, r, in)) return;
                      answer(w, 200, contentOf(d, r.Context(), plugin::PharmacyOf(r.Context()), in));
                    }),
  };
}

}  // namespace veltrano::plugins::labeldesigner
