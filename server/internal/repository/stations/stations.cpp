/*
 * Keeps a pharmacy's station table and its machine bindings as JSON documents in one store
 * collection, told apart by the prefix of the document id. Reading gathers the whole collection,
 * picks out the station documents, decodes them and sorts them by stored position; writing first
 * checks and encodes a full table, where a station's position is its index in the list. Replace,
 * Register and CurrentWorkstation do their store reads and writes inside a transaction and report
 * failure through the returned Error. Only CurrentWorkstation repeats its transaction, when
 * another call got there first.
 */
#include "server/internal/repository/stations/stations.h"

#include <algorithm>
#include <set>

#include "base/json/record.h"
#include "base/panic.h"
#include "server/internal/repository/stations/records.h"

namespace veltrano::repository::stations {
namespace {

constexpr int kListPage = 200;

}  // namespace

// Returns documents of every prefix in the collection, so callers filter by prefix themselves. An
// error on a later page discards the pages already gathered.
Result<std::vector<store::Record>> records(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  std::vector<store::Record> out;
  store::ListQuery q;
  q.Limit = kListPage;
  for (;;) {
    auto page = s.Documents().List(ctx, pharmacy, store::kStations, q);
    if (!page) return Fail(errors::Errorf("stations: list records: %w", page.error()));
    const bool empty = page->Records.empty();
    for (store::Record& r : page->Records) out.push_back(std::move(r));
    // An empty cursor marks the last page. The empty-page check also ends the loop if a cursor
    // comes with no records, which could otherwise go on forever.
    if (page->NextCursor.empty() || empty) return out;
    q.After = page->NextCursor;
  }
}

// The version is the store's expectation: 0 creates only, -1 writes over whatever is there. The
// store's error is passed on unwrapped, so that callers can still match a conflict.
Error put(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy, std::string id, std::string payload,
          std::int64_t version) {
  store::PutRequest req;
  req.ID = std::move(id);
  req.Payload = std::move(payload);
  req.ExpectedVersion = version;
  auto r = tx.Documents().Put(ctx, pharmacy, store::kStations, req);
  return r ? Error() : r.error();
}

namespace {

// Counts all attempts, the first included, so at most two are repeats.
constexpr int kWorkstationAttempts = 3;

// The JSON payload of a station document. The station id is not part of it and lives only in the
// document id; room holds the stored word, empty for no room.
struct stationRecord {
  std::string label;
  std::string room;
  std::int64_t position = 0;
  static void JsonFields(json::Fields<stationRecord>& f) {
    f.Field("label", &stationRecord::label);
    f.Field("room", &stationRecord::room);
    f.Field("position", &stationRecord::position);
  }
};

// Payload of the document found under the machine's id. readBinding accepts it only if station is
// that same id.
struct workstationBinding {
  std::string station;
  static void JsonFields(json::Fields<workstationBinding>& f) { f.Field("station", &workstationBinding::station); }
};

// The link back from a station to its machine; a binding counts only when this names the same id.
struct workstationClaim {
  std::string client;
  static void JsonFields(json::Fields<workstationClaim>& f) { f.Field("client", &workstationClaim::client); }
};

// domain::Station is built without a position, so the stored one travels beside it until the list
// is sorted.
struct placedStation {
  domain::Station station;
  std::int64_t position = 0;
};

struct stationWrite {
  std::string id;
  std::string payload;
};

std::string stationDoc(const domain::StationID& id) { return std::string(kStationPrefix) + id.String(); }

// The record id must begin with kStationPrefix: the prefix is cut off by length alone, so
// "station:kasse" yields "kasse", and an id shorter than the prefix would make substr throw.
// listStations filters for it and bindingState builds the id with it.
Result<placedStation> decodeStation(const store::Record& rec) {
  auto id = domain::ParseStationID(std::string_view(rec.ID).substr(kStationPrefix.size()));
  if (!id) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, id.error()));
  stationRecord r;
  if (Error err = json::Unmarshal(rec.Payload, r)) return Fail(errors::Errorf("stations: decode %q: %w", rec.ID, err));
  domain::Room room = domain::Room::kNone;
  // Only a non-empty word is parsed. The empty one means no room, while an unknown word fails the
  // record instead of falling back to kNone.
  if (!r.room.empty()) {
    auto parsed = domain::ParseRoom(r.room);
    if (!parsed) return Fail(errors::Errorf("stations: record %q: %w", rec.ID, parsed.error()));
    room = *parsed;
  }
  return placedStation{domain::Station{*id, std::move(r.label), room}, r.position};
}

Result<std::vector<domain::Station>> listStations(const Context& ctx, store::Store& s, const tenant::ID& pharmacy) {
  auto all = records(ctx, s, pharmacy);
  if (!all) return Fail(all.error());
  std::vector<placedStation> placed;
  for (const store::Record& rec : *all) {
    // Skipped before decoding, so a damaged document of another kind cannot fail the station list,
    // whereas one damaged station does.
    if (!rec.ID.starts_with(kStationPrefix)) continue;
    auto p = decodeStation(rec);
    if (!p) return Fail(p.error());
    placed.push_back(std::move(*p));
  }
  // Positions can coincide, because Register and a machine's first use write one station without
  // renumbering the rest. std::sort does not keep equal elements in order, so the id settles ties
  // and the list comes out the same each time.
  std::sort(placed.begin(), placed.end(), [](const placedStation& a, const placedStation& b) {
    if (a.position != b.position) return a.position < b.position;
    return a.station.ID.String() < b.station.ID.String();
  });
  std::vector<domain::Station> out;
  out.reserve(placed.size());
  for (placedStation& p : placed) out.push_back(std::move(p.station));
  return out;
}

// The room's stored word; the empty word for no room, nullopt for a value without a word.
std::optional<std::string> roomKey(domain::Room room) {
  if (room == domain::Room::kNone) return std::string();
  std::string word = domain::String(room);
  // The word is read back before it is used, so that a Room value outside the vocabulary is
  // refused here and does not become a record that decodeStation would later reject.
  auto back = domain::ParseRoom(word);
  if (!back || *back != room) return std::nullopt;
  return word;
}

// Checks the whole table in list order and serialises each station at its index.
Result<std::pair<std::vector<stationWrite>, std::set<std::string>>> encodeStations(
    const std::vector<domain::Station>& stations) {
  std::vector<stationWrite> writes;
  // Holds full document ids, prefix included, so that Replace can compare them directly with the
  // ids of stored records.
  std::set<std::string> ids;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    const domain::Station& s = stations[i];
    if (s.ID.IsZero()) return Fail(domain::ValidationError(domain::kCodeRequired, "id"));
    auto room = roomKey(s.Room);
    if (!room) return Fail(malformed("room", std::to_string(static_cast<int>(s.Room))));
    std::string id = stationDoc(s.ID);
    if (ids.contains(id)) return Fail(malformed("id", s.ID.String()));
    // The index becomes the stored position: the third station gets 2. Labels are stored as given,
    // without a check here.
    auto payload = json::Marshal(stationRecord{s.Label, *room, static_cast<std::int64_t>(i)});
    if (!payload) return Fail(errors::Errorf("stations: encode %s: %w", s.ID.String(), payload.error()));
    // The set needs its copy before the next statement moves id away.
    ids.insert(id);
    writes.push_back(stationWrite{std::move(id), std::move(*payload)});
  }
  return std::pair{std::move(writes), std::move(ids)};
}

// The station id the machine is bound to, after checking binding and claim.
Result<domain::StationID> readBinding(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                                      const std::string& id) {
  auto rec = tx.Documents().Get(ctx, pharmacy, store::kStations, std::string(kBindingPrefix) + id);
  // A missing binding must come back as the store's own not-found error, since currentWorkstation
  // takes that as the sign of first use.
  if (!rec) return Fail(rec.error());
  workstationBinding b;
  if (Error err = json::Unmarshal(rec->Payload, b)) return Fail(errors::Errorf("workstation: decode binding: %w", err));
  if (b.station != id) return Fail(kErrBindingMismatch);
  auto claimRec = tx.Documents().Get(ctx, pharmacy, store::kStations, std::string(kClaimPrefix) + b.station);
  if (!claimRec) {
    // Translated so that a binding without its claim is not mistaken for a first use, which would
    // try to create everything again.
    if (errors::Is(claimRec.error(), store::kErrNotFound)) return Fail(kErrMissingClaim);
    return Fail(claimRec.error());
  }
  workstationClaim c;
  if (Error err = json::Unmarshal(claimRec->Payload, c)) return Fail(err);
  auto owner = domain::ParseStationID(c.client);
  if (!owner) return Fail(errors::Errorf("workstation: invalid stored claim owner: %w", owner.error()));
  if (owner->String() != id) return Fail(kErrForeignClaim);
  return *owner;
}

Result<domain::WorkstationState> bindingState(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                                              const domain::StationID& id) {
  auto rec = tx.Documents().Get(ctx, pharmacy, store::kStations, stationDoc(id));
  // The not-found error stays matchable behind the text. It arises after the first-use decision,
  // so a station removed from the table is reported and not created anew.
  if (!rec) return Fail(errors::Errorf("workstation: missing bound profile: %w", rec.error()));
  auto placed = decodeStation(*rec);
  if (!placed) return Fail(placed.error());
  return domain::WorkstationState{std::move(placed->station)};
}

// One attempt: the bound station, or on first use the station, claim and binding, all create-only.
Result<domain::WorkstationState> currentWorkstation(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                                                    const domain::WorkstationIdentity& identity) {
  domain::WorkstationState state;
  Error err = st.InTx(ctx, [&](store::Store& tx) -> Error {
    const std::string& id = identity.ID.String();
    auto bound = readBinding(ctx, tx, pharmacy, id);
    if (!bound) {
      // Only a missing binding leads on to creation; a mismatch, a foreign claim or a decoding
      // failure ends the transaction with its error.
      if (!errors::Is(bound.error(), store::kErrNotFound)) return bound.error();
      const std::string label = identity.Label.empty() ? std::string(kDefaultWorkstationLabel) : identity.Label;
      // A table of one gives position 0, so in a pharmacy that already has stations the new one
      // may share that position and is then ordered by id.
      auto encoded = encodeStations({domain::Station{identity.ID, label, domain::Room::kNone}});
      if (!encoded) return encoded.error();
      stationWrite& w = encoded->first.front();
      // Store failures come back as they are, so that the caller sees conflicts.
      if (Error e = put(ctx, tx, pharmacy, w.id, w.payload, 0)) return e;
      auto claim = json::Marshal(workstationClaim{id});
      if (!claim) return claim.error();
      if (Error e = put(ctx, tx, pharmacy, std::string(kClaimPrefix) + id, *claim, 0)) return e;
      auto binding = json::Marshal(workstationBinding{id});
      if (!binding) return binding.error();
      if (Error e = put(ctx, tx, pharmacy, std::string(kBindingPrefix) + id, *binding, 0)) return e;
      bound = identity.ID;
    }
    // First use also reads its station back through tx, so both paths return the stored form.
    auto s = bindingState(ctx, tx, pharmacy, *bound);
    if (!s) return s.error();
    state = std::move(*s);
    return Error();
  });
  if (err) return Fail(err);
  return state;
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // The methods dereference store_ without checking it, so a null pointer is stopped at
  // construction.
  if (!store_) throw Panic("stations: nil store");
}

std::shared_ptr<Repository> New(std::shared_ptr<store::Store> store) {
  return std::make_shared<Repository>(std::move(store));
}

Result<std::vector<domain::Station>> Repository::List(const Context& ctx, const tenant::ID& pharmacy) {
  return listStations(ctx, *store_, pharmacy);
}

Error Repository::Replace(const Context& ctx, const tenant::ID& pharmacy,
                          const std::vector<domain::Station>& stations) {
  // Encoded before the transaction opens, so a refused table never reaches the store. An empty
  // table is valid and removes all stations.
  auto encoded = encodeStations(stations);
  if (!encoded) return encoded.error();
  const auto& [writes, ids] = *encoded;
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    // Read before the writes, to know which stations to drop. With a and b stored and the list b,
    // c given, b is written at 0, c at 1, and a is deleted.
    auto before = records(ctx, tx, pharmacy);
    if (!before) return before.error();
    for (const stationWrite& w : writes) {
      if (Error err = put(ctx, tx, pharmacy, w.id, w.payload, -1)) {
        return errors::Errorf("stations: write %s: %w", w.id, err);
      }
    }
    for (const store::Record& rec : *before) {
      if (!rec.ID.starts_with(kStationPrefix) || ids.contains(rec.ID)) continue;
      if (Error err = tx.Documents().Delete(ctx, pharmacy, store::kStations, rec.ID)) {
        return errors::Errorf("stations: remove %s: %w", rec.ID, err);
      }
    }
    return Error();
  });
}

Result<domain::Station> Repository::Register(const Context& ctx, const tenant::ID& pharmacy,
                                             const domain::Draft& draft) {
  domain::Station registered;
  Error err = store_->InTx(ctx, [&](store::Store& tx) -> Error {
    auto table = listStations(ctx, tx, pharmacy);
    if (!table) return table.error();
    auto resolved = domain::ResolveOne(*table, draft);
    if (!resolved) return resolved.error();
    // A known id is replaced in place and keeps its rank in the sorted list; a new one goes to the
    // end.
    auto same =
        std::find_if(table->begin(), table->end(), [&](const domain::Station& s) { return s.ID == resolved->ID; });
    if (same != table->end()) {
      *same = *resolved;
    } else {
      table->push_back(*resolved);
    }
    // The whole table is encoded to check it and to find the station's index, yet just one payload
    // is written. With stored positions 0, 0 and 7, registering the third again stores position 2.
    auto encoded = encodeStations(*table);
    if (!encoded) return encoded.error();
    const std::string id = stationDoc(resolved->ID);
    auto w =
        std::find_if(encoded->first.begin(), encoded->first.end(), [&](const stationWrite& x) { return x.id == id; });
    if (w == encoded->first.end()) {
      return errors::Errorf("stations: register %s: the resolved workstation was not encoded", id);
    }
    if (Error e = put(ctx, tx, pharmacy, w->id, w->payload, -1))
      return errors::Errorf("stations: register %s: %w", id, e);
    registered = std::move(*resolved);
    return Error();
  });
  if (err) return Fail(err);
  return registered;
}

Result<domain::WorkstationState> Repository::CurrentWorkstation(const Context& ctx, const tenant::ID& pharmacy,
                                                                const domain::WorkstationIdentity& identity) {
  Result<domain::WorkstationState> last = Fail(Error());
  for (int attempt = 1; attempt <= kWorkstationAttempts; ++attempt) {
    // Each attempt opens a new transaction, so it sees what a competing call has committed since.
    last = currentWorkstation(ctx, *store_, pharmacy, identity);
    if (last) return last;
    // A competing first call created the documents first; the next attempt finds its binding.
    if (!errors::Is(last.error(), store::kErrVersionConflict) && !errors::Is(last.error(), store::kErrAlreadyExists)) {
      return last;
    }
  }
  // Reached when every attempt met a conflict, as with a station that exists under the machine's
  // id but has no binding; the caller gets that last conflict.
  return last;
}

}  // namespace veltrano::repository::stations
