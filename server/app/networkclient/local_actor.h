// The user whom the server confirms for this workstation's session, and the strict reading of the
// server's device-session answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/authz/authz.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::app::networkclient {

class Handler;

inline const Error kErrLocalAuthorityUnavailable = errors::New("networkclient: local authority unavailable");
inline const Error kErrServerVersion = errors::New("networkclient: the Server runs another version");
inline const Error kErrUnknownRole = errors::New("networkclient: the Server names an unknown role");

inline constexpr std::string_view kSessionCookie = "veltrano_session";

// The user confirmed by the server for this workstation's session.
struct LocalActor {
  std::string sessionMark{};
  authz::Principal Principal{};
  std::string UserID{};
  std::string DisplayName{};
  std::string DeviceID{};
  stations::StationID Workstation{};
  std::uint64_t SessionVersion = 0;
  time::Time ExpiresAt{};
};

// What VerifyLocalActor stamps into a context; only the link that made it honours it.
struct localAuthorityStamp {
  const Handler* owner = nullptr;
  LocalActor actor{};
};
inline const ContextKey<localAuthorityStamp> localAuthorityContextKey;

// The device-session answer as decoded.
struct localSessionView {
  struct User {
    std::string id, displayName, avatarUrl, role;
    static void JsonFields(json::Fields<User>& f);
  };
  struct Pharmacy {
    std::string id, name, language;
    static void JsonFields(json::Fields<Pharmacy>& f);
  };
  struct Session {
    time::Time expiresAt{};
    std::int64_t idleTimeoutSeconds = 0;
    std::uint64_t sessionVersion = 0;
    static void JsonFields(json::Fields<Session>& f);
  };
  struct Workstation {
    std::string id, hostname;
    static void JsonFields(json::Fields<Workstation>& f);
  };
  std::string device_id{};
  User user{};
  Pharmacy pharmacy{};
  Session session{};
  Workstation workstation{};
  static void JsonFields(json::Fields<localSessionView>& f);

  struct Checked {
    time::Time deadline{};
    LocalActor actor{};
  };
  // The answer checked against now and the link's demonstration flag; the first failure decides.
  Result<Checked> actor(time::Time now, bool demo) const;
};

// The longest session the server may grant.
inline constexpr std::chrono::seconds kMaxSessionAhead{7'776'000};

// Strict: the answer must be exactly what encoding its decoded record gives, apart from member order,
// white space and string escapes.
Result<localSessionView> decodeLocalSession(std::string_view bytes);

struct canonicalJSON {
  std::string bytes;
  std::size_t tokens = 0;
};
// One JSON value (white space only after it) in a fixed form: members sorted by name, the last of a
// repeated name kept, numbers as written; tokens counts every token of the given text.
Result<canonicalJSON> canonicalSessionJSON(std::string_view bytes);
// canonicalSessionJSON of received and of the re-encoded record agree.
bool sameCanonicalJSON(std::string_view received, std::string_view reencoded);

// Overwrites s with zeros, then empties it.
void wipe(std::string& s);

}  // namespace veltrano::app::networkclient
