/*
 * Drives the workstation's print routes at three levels: the choice to serve a request locally,
 * the parsing of a path into its parts, and the whole handler chain run in process. The fixture
 * builds the handler from an admission that installs a fixed session and counts its passes, and
 * from a service that notes each call as one line of text. Status and error code are read from the
 * recorded response, while the noted calls show which requests got past the chain's own checks and
 * with what decoded arguments.
 */
#include "server/internal/httpapi/local_print_routes.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {
namespace {

// Remembers what reached it and answers a printed label.
class recordingService final : public LocalPrintService {
 public:
  Result<printing::Outcome> Do(const Context&, const tenant::ID&, const printing::Request& request,
                               const printing::Intent& intent) override {
    // The order number is part of the entry, so an expected list checks the decoded body as well
    // as the route taken.
    note("do " + request.Order, intent);
    return printed();
  }
  Result<printing::Document> Specimen(const Context&, const tenant::ID&, const std::string& key,
                                      const printing::Intent& intent) override {
    // Noted before failing: the 405 of a sample request then leaves an entry behind, which tells
    // it from a 405 the chain gives without calling the service.
    note("specimen " + key, intent);
    return Fail(printing::Error(printing::kCodeMethodNotAllowed));
  }
  Result<printing::BatchRun> Batch(const Context&, const tenant::ID&, const printing::BatchRequest& request,
                                   const printing::Intent& intent) override {
    note("batch " + request.RunID, intent);
    return printing::BatchRun{};
  }
  std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID&, const std::string& run) override {
    note("progress " + run, {});
    // The progress test relies on this default pair: with false in second place the route still
    // answers 200, with the run id from the path and running false.
    return {{}, false};
  }
  Result<printing::Outcome> Reprint(const Context&, const tenant::ID&, const std::string& entry,
                                    const printing::Intent& intent) override {
    note("reprint " + entry, intent);
    return printed();
  }
  Result<printing::Outcome> ProductTypeDocument(const Context&, const tenant::ID&, const products::Key& key,
                                                products::DocumentKind document, const stations::StationID&,
                                                const printing::Intent& intent) override {
    note("product " + key.String() + " " + products::String(document), intent);
    return printed();
  }

  std::vector<std::string> calls() {
    // The copy is made under the lock, so the caller can compare it without holding the mutex.
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static printing::Outcome printed() {
    printing::Outcome o;
    o.Delivery = printing::Delivery::kPrint;
    o.Printed = true;
    return o;
  }
  void note(std::string call, const printing::Intent&) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The admission of the device chain: a pharmacist of the workstation's session at station filling-1.
http::Middleware admitted(int* admissions) {
  // The counter is held as a raw pointer and must outlive the handler; both users therefore
  // declare it before the handler.
  return [admissions](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    return http::MakeHandler([next, admissions](http::ResponseWriter& w, http::Request& r) {
      // Counted before the next handler runs, so a request refused further down the chain still
      // counts as admitted.
      ++*admissions;
      auth::Session s;
      s.Subject = "u-7";
      s.Scope = authz::Scope::Tenant;
      s.Tenant = tenant::MustParse("apotheke-nord");
      s.Role = authz::Role::Pharmacist;
      s.Version = 1;
      // The context is replaced before next is called, so whatever runs behind the admission sees
      // the session and the station id together.
      r.SetContext(station::WithID(withCarriedSession(r.Context(), carriedSession{s, "key-1"}), "filling-1"));
      next->ServeHTTP(w, r);
    });
  };
}

// Gives an empty string when the body does not parse, has no error or code, or has a code that is
// not text, so a wrongly shaped answer fails the comparison instead of dereferencing null.
std::string codeOf(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  const json::Value* e = v ? v->Find("error") : nullptr;
  const json::Value* code = e ? e->Find("code") : nullptr;
  return code != nullptr && code->IsString() ? code->Text() : "";
}

class LocalPrintRoutesTest : public ::testing::Test {
 public:
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "{}") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    return http::ServeInProcess(*handler, std::move(r)).value();
  }
  int admissions = 0;
  std::shared_ptr<recordingService> service = std::make_shared<recordingService>();
  // Must stay the last member: its initialiser uses admissions and service, and members are
  // initialised in declaration order.
  std::shared_ptr<LocalPrintHandler> handler = NewLocalPrintHandler(admitted(&admissions), service);
};

// For GET and POST on a document path the print parameter decides: absent or empty leaves the
// request to the server, while a non-empty value keeps it here, even 0. A malformed variant such
// as the trailing slash is also claimed, and the chain then refuses it with 400 rather than
// letting it be forwarded. The prefix is compared with case, so /API is not ours.
TEST(LocalPrintHandles, WhatTheWorkstationServesItself) {
  struct Case {
    const char* method;
    const char* target;
    bool handles;
  } cases[] = {
      {"POST", "/api/v1/print/documents", false},
      {"POST", "/api/v1/print/documents?print=", false},
      {"POST", "/api/v1/print/documents?print=0", true},
      {"POST", "/api/v1/print/documents?print=1", true},
      {"GET", "/api/v1/print/documents?print=1", true},
      {"GET", "/api/v1/print/documents", false},
      {"DELETE", "/api/v1/print/documents", true},
      {"POST", "/api/v1/print/documents/", true},
      {"POST", "/api/v1/print/batch", true},
      {"GET", "/api/v1/print/batch/run%2F1", true},
      {"HEAD", "/api/v1/print/batch/run-1", true},
      {"POST", "/api/v1/print/log/pl-1/reprint", true},
      {"POST", "/api/v1/product-types/p-1/documents/manufacture?print=1", true},
      {"POST", "/api/v1/product-types/p-1/documents/manufacture", false},
      {"POST", "/API/v1/print/batch", false},
      {"POST", "/api/v2/print/batch", false},
      {"GET", "/api/v1/print/log", false},
      {"POST", "/api/v1/print/test", false},
  };
  for (const Case& c : cases) {
    auto r = http::NewRequest(c.method, c.target, "");
    EXPECT_EQ(LocalPrintHandler::Handles(r), c.handles) << c.method << " " << c.target;
  }
}

TEST(LocalPrintPath, SegmentsAreDecodedOneByOneAndEscapedAgain) {
  // The path is split at its literal slashes before decoding, so run%2F1 stays one segment with
  // the id run/1. Decoding first would yield two segments and no match.
  auto progress = localPrintPath("/api/v1/print/batch/run%2F1");
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->name, "progress");
  EXPECT_EQ(progress->id, "run/1");
  EXPECT_EQ(progress->path, "/api/v1/print/batch/run%2F1");
  auto product = localPrintPath("/api/v1/product-types/a%20b/documents/inspection");
  ASSERT_TRUE(product);
  EXPECT_EQ(product->key, "a b");
  EXPECT_EQ(product->document, "inspection");
  // In order: an escaped "..", a bare dot, an empty segment, an escape that is not hexadecimal,
  // and a prefix that names no route.
  for (const char* path : {"/api/v1/print/batch/%2E%2E", "/api/v1/print/batch/.", "/api/v1//print/batch",
                           "/api/v1/print/batch/%zz", "/api/v1/print"}) {
    EXPECT_FALSE(localPrintPath(path)) << path;
  }
}

// A path must equal its canonical spelling: %2f fails because the canonical escape is %2F, and
// r%75n-1 because the letter u needs no escape. An id of one escaped space is blank after trimming
// and so counts as missing, not as invalid.
TEST_F(LocalPrintRoutesTest, TheChainRefusesWhatIsNotExactlyARoute) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string code;
    std::string allow;
  } cases[] = {
      {"GET", "/api/v1/print/documents?print=1", 405, "request.method_not_allowed", "POST"},
      {"HEAD", "/api/v1/print/batch/run-1", 405, "request.method_not_allowed", "GET, HEAD"},
      {"POST", "/api/v1/print/documents/?print=1", 400, "request.invalid_parameter", ""},
      {"GET", "/api/v1/print/batch/run%2f1", 400, "request.invalid_parameter", ""},
      {"GET", "/api/v1/print/batch/r%75n-1", 400, "request.invalid_parameter", ""},
      {"POST", "/api/v1/print/log/%20/reprint", 400, "request.missing_parameter", ""},
      {"POST", "/api/v1/product-types/p-1/documents/label?print=1", 400, "request.invalid_parameter", ""},
      {"POST", "/api/v1/print/documents?print=1&sample=label", 405, "request.method_not_allowed", ""},
  };
  for (const Case& c : cases) {
    auto rec = serve(c.method, c.target);
    EXPECT_EQ(rec.Code, c.status) << c.method << " " << c.target << " " << rec.Body;
    EXPECT_EQ(codeOf(rec), c.code) << c.method << " " << c.target;
    // An empty allow leaves the header unchecked, as for the sample, whose 405 comes from the
    // service.
    if (!c.allow.empty()) {
      EXPECT_EQ(rec.Header().Get("Allow"), c.allow) << c.target;
    }
  }
  // Only the sample reached the service.
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"specimen label"}));
}

TEST_F(LocalPrintRoutesTest, EveryRouteReachesTheWorkstationsService) {
  EXPECT_EQ(serve("POST", "/api/v1/print/documents?print=0", R"({"doctype":"label","orderNumber":"A-1"})").Code, 200);
  EXPECT_EQ(
      serve("POST", "/api/v1/print/batch",
            R"({"orderNumbers":["A-1"],"channel":"versand","documents":[{"doctype":"label","copies":1}],"runId":"r"})")
          .Code,
      200);
  auto progress = serve("GET", "/api/v1/print/batch/run%2F1");
  EXPECT_EQ(progress.Code, 200);
  auto view = json::Parse(progress.Body);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->Find("runId")->Text(), "run/1");
  EXPECT_FALSE(view->Find("running")->AsBool());
  // The escaped spaces around the entry id are trimmed before the call, so the service sees
  // "pl-1".
  EXPECT_EQ(serve("POST", "/api/v1/print/log/%20pl-1%20/reprint").Code, 200);
  EXPECT_EQ(serve("POST", "/api/v1/product-types/p-1/documents/manufacture?print=1").Code, 200);
  EXPECT_EQ(service->calls(), (std::vector<std::string>{"do A-1", "batch r", "progress run/1", "reprint pl-1",
                                                        "product p-1 manufacture"}));
}

TEST(LocalPrintRoutes, WithoutAServiceEveryRouteIsUnavailableAfterAdmission) {
  int admissions = 0;
  auto handler = NewLocalPrintHandler(admitted(&admissions), nullptr);
  auto r = http::NewRequest("POST", "/api/v1/print/batch", "{}");
  r.Header.Set("Content-Type", "application/json");
  auto rec = http::ServeInProcess(*handler, std::move(r)).value();
  EXPECT_EQ(rec.Code, 503);
  EXPECT_EQ(codeOf(rec), "internal.unavailable");
  // The count rises before the inner handler runs, so 0 would mean a 503 given without admission
  // and 2 an admission applied twice.
  EXPECT_EQ(admissions, 1);
}

}  // namespace
}  // namespace veltrano::httpapi
