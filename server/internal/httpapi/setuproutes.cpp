/*
 * Answers the setup routes: the open state with its demonstration offer, the partner test and the
 * completion. The handlers are plain functions over a setupDeps, which setupDepsOf fills from the
 * options and registerSetupRoutes shares among them. Each handler answers and returns at the first
 * failure, so in a completion nothing is stored before decoding, validation and the local or
 * partner check have passed. A pharmacy's completion relies on a proof for its partner
 * credentials, while a demonstration needs none but is bound to the machine itself.
 */
#include "server/internal/httpapi/setuproutes.h"

#include <utility>

#include "base/net/ip.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

// The partner test request: the partner block and the demonstration switch.
struct partnerTest {
  setup::Partner partner;
  bool demo = false;
  static void JsonFields(json::Fields<partnerTest>& f) {
    // Embedding puts the partner's members beside demo in one object, so a request reads
    // {"apiKey":"k"} without a nested block.
    f.Embed(&partnerTest::partner);
    f.Field("demo", &partnerTest::demo, json::kOmitEmpty);
  }
};

void state(http::ResponseWriter& w, http::Request& r, const setupDeps& d) {
  if (!d.setupState) {
    refuseUnavailable(w);
    return;
  }
  auto required = d.setupState->Required(r.Context());
  if (!required.has_value()) {
    response::Error(w, required.error());
    return;
  }
  setup::State s;
  s.SetupRequired = *required;
  // The offer and the storage details are given only while setup is open; afterwards the answer is
  // setupRequired false and nothing else.
  if (s.SetupRequired) {
    const bool managed = static_cast<bool>(d.SetupStorage);
    s.StorageManaged = managed;
    if (d.SetupServer || managed) s.InstallationRole = "server";
    s.Demo = setup::OfferedDemo();
    // With managed storage the installation supplies the database, so the offer leaves it out.
    if (managed) s.Demo->Database = {};
  }
  response::JSON(w, 200, s);
}

void partner(http::ResponseWriter& w, http::Request& r, const setupDeps& d) {
  partnerTest req;
  if (!response::DecodeJSON(w, r, req)) return;
  // Decided before PartnerCheck is looked at, so a demonstration gets its 204 even where no check
  // is configured.
  if (req.demo) {
    response::NoContent(w);
    return;
  }
  if (!d.PartnerCheck) {
    response::Error(w, apperr::New("internal.not_implemented"));
    return;
  }
  // Incomplete credentials are refused here and do not cause a call to the partner.
  if (Error err = req.partner.Validate()) {
    response::Error(w, err);
    return;
  }
  auto found = d.PartnerCheck(r.Context(), req.partner);
  if (!found.has_value()) {
    response::Error(w, found.error());
    return;
  }
  response::JSON(w, 200, *found);
}

void complete(http::ResponseWriter& w, http::Request& r, const setupDeps& d) {
  if (!d.Setup) {
    refuseUnavailable(w);
    return;
  }
  setup::Config config;
  if (!response::DecodeJSON(w, r, config)) return;
  // Applied before Validate, so that the check covers the configuration that will be stored and
  // not just the one sent.
  if (d.SetupStorage) config = config.WithManagedStorage(d.SetupStorage());
  if (Error err = config.Validate()) {
    response::Error(w, err);
    return;
  }
  if (config.Demo) {
    // The socket's own peer, never a forwarded header: a demonstration is set up at the machine only.
    if (!d.SocketlessNative && !isLoopbackPeer(r.RemoteAddr)) {
      response::Error(w, apperr::Forbidden("setup.demo_not_local"));
      return;
    }
    if (Error err = d.Setup->Complete(r.Context(), config)) {
      response::Error(w, err);
      return;
    }
    // Runs only after Complete has succeeded. If the hook fails, its error is answered but the
    // setup is not rolled back.
    if (d.DemoSetupCompleted) {
      if (Error err = d.DemoSetupCompleted(r.Context())) {
        response::Error(w, err);
        return;
      }
    }
  } else {
    if (!d.PartnerProof) {
      response::Error(w, apperr::New("internal.not_implemented"));
      return;
    }
    auto proof = d.PartnerProof(config.Partner);
    if (!proof.has_value()) {
      response::Error(w, proof.error());
      return;
    }
    // Both values come from the proof and overwrite those of the request, so the stored pharmacy
    // data and credentials are the proven ones.
    config.Discovered = proof->first;
    config.Partner = proof->second;
    if (Error err = d.Setup->Complete(r.Context(), config)) {
      response::Error(w, err);
      return;
    }
  }
  // A default State has setupRequired false, the same answer the state route gives from now on.
  response::JSON(w, 201, setup::State{});
}

}  // namespace

bool isLoopbackPeer(std::string_view remote_addr) {
  std::string host(remote_addr);
  if (auto split = net::SplitHostPort(remote_addr); split.has_value()) host = split->host;
  auto addr = net::ParseAddr(host);
  return addr.has_value() && addr->IsLoopback();
}

setupDeps setupDepsOf(const Options& options) {
  setupDeps d;
  d.Setup = options.Setup;
  d.setupState = httpapi::setupState(options);
  d.SetupStorage = options.SetupStorage;
  d.SetupServer = options.SetupServer;
  d.SocketlessNative = options.SocketlessNative;
  d.PartnerCheck = options.PartnerCheck;
  d.PartnerProof = options.PartnerProof;
  d.DemoSetupCompleted = options.DemoSetupCompleted;
  return d;
}

void registerSetupRoutes(http::ServeMux& mux, std::shared_ptr<const setupDeps> deps) {
  // The returned handler copies the shared pointer, which keeps the dependencies alive as long as
  // the route; the reference to deps is used only during registration.
  auto bind = [&deps](void (*fn)(http::ResponseWriter&, http::Request&, const setupDeps&)) -> http::HandlerFn {
    return [deps, fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, *deps); };
  };
  mux.HandleFunc("GET /api/v1/setup/state", bind(state));
  mux.HandleFunc("POST /api/v1/setup/partner", bind(partner));
  mux.HandleFunc("POST /api/v1/setup/complete", bind(complete));
}

}  // namespace veltrano::httpapi
