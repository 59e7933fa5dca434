// Name resolution that a context can abandon: the system resolver runs on a thread of its own, so a
// caller whose context ends returns at once instead of waiting for a slow or silent name server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/net/ip.h"

namespace veltrano::net {

// A failed lookup ("*net.DNSError"): "lookup <name>: <reason>". A lookup abandoned because its context
// ended wraps the context's error.
class DNSError : public ErrorNode, public NameResolutionError {
 public:
  DNSError(std::string reason, std::string name, bool not_found = false, Error cause = {})
      : Reason(std::move(reason)), Name(std::move(name)), IsNotFound(not_found), Cause(std::move(cause)) {}
  std::string Message() const override { return "lookup " + Name + ": " + Reason; }
  std::string TypeName() const override { return "*net.DNSError"; }
  std::vector<Error> Causes() const override;

  std::string Reason;
  std::string Name;
  bool IsNotFound;
  Error Cause;
};

// The IPv4 and IPv6 addresses of host in the resolver's order (an IP literal gives itself). When ctx
// ends before the resolver answers, gives a DNSError wrapping ctx's error and drops the late answer.
Result<std::vector<Addr>> LookupIP(const Context& ctx, std::string_view host);

namespace lookup_detail {
// What the system resolver said: the addresses, getaddrinfo's result code and errno for EAI_SYSTEM.
struct Answer {
  std::vector<Addr> addrs;
  int code = 0;
  int sys_errno = 0;
};
using ResolveFn = std::function<Answer(const std::string& host)>;
// LookupIP over another resolver (tests).
Result<std::vector<Addr>> LookupIPWith(const Context& ctx, std::string_view host, ResolveFn resolve);
// The system resolver, asked for both families.
Answer SystemResolve(const std::string& host);
}  // namespace lookup_detail

}  // namespace veltrano::net
