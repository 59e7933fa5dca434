// The one narrow form in which an installed server keeps its database connection string: a
// postgres URL with user, host, optional port and database, at most the keys sslmode and
// connect_timeout, and TLS with full verification for every host that is not loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::pgdsn {

// Every refusal of this package, without detail, so that no part of a secret ends up in a message.
inline const Error kErrUnsupportedSealedConnection = errors::New("postgres: unsupported sealed connection settings");

inline constexpr std::size_t kMaxLength = 16384;

struct DSN {
  std::string Host;  // without brackets and port
  std::uint16_t Port = 0;
  std::string Database;
  std::string User;
  std::string Password;
  std::string SSLMode;  // "verify-full", or "disable" for a loopback host
  std::chrono::seconds ConnectTimeout{0};

  friend bool operator==(const DSN&, const DSN&) = default;
};

// Checks a sealed connection string and gives its parts; on error the DSN is empty.
Result<DSN> Parse(std::string_view text);

// Adds the default sslmode (disable for a loopback host, verify-full otherwise) and writes the query
// again with its keys sorted; the result must pass Parse.
Result<std::string> WithDefaultTLS(std::string_view text);

// Composes a connection string from the installation form's fields; host may carry ":port".
Result<std::string> FromFields(std::string_view host, std::string_view user, std::string_view password,
                               std::string_view database);

namespace detail {
// 127.0.0.0/8 and ::1 without a zone, or "localhost" in any case.
bool LoopbackHost(std::string_view host);
// An IP address without zone, or a DNS name of labels of letters, digits and inner hyphens.
bool ValidHost(std::string_view host);
}  // namespace detail

}  // namespace veltrano::pgdsn
