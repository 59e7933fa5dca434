/*
 * Sends HTTP requests through the registered order routes and checks both the answer and what
 * reached the services behind them. In OrderEdits those services are in-memory fakes: a test sets
 * a fake's result or failure, calls serve, then reads what the fake recorded. The fakes live for
 * the whole test, so loops that look at a record reset it before the next request. Setting a
 * service to null in deps_ shows how its route answers without it. OrderNoteHold uses a lock
 * registry on a test store instead, to let two stations compete for one order.
 */
#include "server/internal/httpapi/order_edits.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/repository/stations/stations.h"

namespace veltrano::httpapi {
namespace {

// A body that is not JSON fails the test but does not end it, because EXPECT_TRUE does not return;
// the caller goes on with a default value.
json::Value parsed(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  EXPECT_TRUE(v.has_value()) << rec.Body;
  return v.has_value() ? *v : json::Value();
}

// Records every call, whether it then succeeds or fails, and answers with text that differs from
// its input.
class fakeNotes final : public OrderInternalNoteWriter {
 public:
  std::vector<std::pair<std::string, std::string>> written;
  Error failure;
  Result<std::string> SetInternalNote(const Context&, const tenant::ID&, const orders::OrderNumber& number,
                                      std::string_view text) override {
    // Recorded before the failure check, so an empty list proves that the handler did not call the
    // writer at all, not just that the write failed.
    written.emplace_back(number.String(), std::string(text));
    if (failure) return Fail(failure);
    // The prefix tells an answer built from the writer's result apart from one that echoes the
    // request.
    return "stored:" + std::string(text);
  }
};

// Keeps one name state across calls, so a correction followed by a reset behaves like a stored
// order. With a failure set, neither method records or changes anything.
class fakeNames final : public OrderPatientNames {
 public:
  orders::PatientNameState state;
  // Optional, so that "no call was made" can be told from a correction to an empty name.
  std::optional<orders::PatientName> corrected;
  OrderEditor editor;
  int resets = 0;
  Error failure;
  Result<orders::PatientNameState> CorrectPatientName(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                                      const orders::PatientName& name, const OrderEditor& e) override {
    if (failure) return Fail(failure);
    corrected = name;
    editor = e;
    state.Correction.Name = name;
    // The partner's name is kept next to the corrected one and is not overwritten, which is what a
    // later reset falls back to.
    state.Correction.Original = state.Zerediva;
    state.Correction.CorrectedByName = e.Name;
    // A fixed time, so that the whole JSON body can be compared as text.
    state.Correction.CorrectedAt = time::Date(2026, 3, 2, 9, 30, 0);
    return state;
  }
  Result<orders::PatientNameState> ResetPatientName(const Context&, const tenant::ID&, const orders::OrderNumber&,
                                                    std::string_view account, std::string_view name) override {
    if (failure) return Fail(failure);
    ++resets;
    // The reset takes account and name as two strings where the correction takes an OrderEditor;
    // both end up in the same field here.
    editor = {std::string(account), std::string(name)};
    state.Correction = {};
    return state;
  }
  Result<orders::PatientNameCorrection> PatientNameCorrection(const Context&, const tenant::ID&,
                                                              const orders::OrderNumber&) override {
    return state.Correction;
  }
};

// Hands back one prepared result, either a split or an error, and keeps the split that the handler
// passed in.
class fakeSplits final : public OrderPackageSplits {
 public:
  std::optional<weighing::RequestedSplit> requested;
  Result<weighing::PackageSplit> answer = weighing::PackageSplit{};
  Result<weighing::PackageSplit> SplitPackages(const Context&, const tenant::ID&, const weighing::OrderNumber&,
                                               const weighing::RequestedSplit& split, const OrderEditor&) override {
    // Kept even when the prepared answer is an error, so an unset value means the request was
    // refused before the service was called.
    requested = split;
    return answer;
  }
};

// Answers from a fixed table in the order asked and keeps the list of numbers it was asked for.
class fakeCandidates final : public FillingCandidateReader {
 public:
  std::map<std::string, orders::FillingCandidate> known;
  std::vector<std::string> asked;
  Result<std::vector<orders::FillingCandidate>> FillingCandidates(const Context&, const tenant::ID&,
                                                                  const std::vector<std::string>& numbers) override {
    asked = numbers;
    std::vector<orders::FillingCandidate> out;
    // An unknown number gets a candidate with a zero time and no products instead of being left
    // out, so the answer has as many entries as the question. The count check comes first because
    // operator[] would add missing keys to the map.
    for (const auto& n : numbers) out.push_back(known.count(n) ? known[n] : orders::FillingCandidate{n, {}, {}});
    return out;
  }
};

// Locks is not set here, so holdOrder runs a write directly and these tests see the routes without
// any station holds.
class OrderEdits : public ::testing::Test {
 protected:
  OrderEdits() {
    deps_.InternalNotes = notes_;
    deps_.PatientNames = names_;
    deps_.PackageSplits = splits_;
    deps_.FillingCandidates = candidates_;
    // The name depends on the station: an empty one gives "Anna Apotheke", any other "?".
    // Expecting "Anna Apotheke" further down therefore also shows that the editor is looked up
    // with an empty station.
    deps_.LockIdentity = [](const Context&, const tenant::ID&, std::string_view station) {
      return LockIdentity{"", "user-1", station.empty() ? "Anna Apotheke" : "?"};
    };
  }
  // Registers the routes anew on each call from a copy of deps_, so a test can change deps_
  // between two requests and the next one sees it. The copy shares the fakes by pointer, so their
  // records are visible to the test.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "") {
    const areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
    return routes.serve(method, target, std::move(body));
  }

  // The fixture keeps its own pointers, so a fake outlives the moment when a test clears its entry
  // in deps_.
  std::shared_ptr<fakeNotes> notes_ = std::make_shared<fakeNotes>();
  std::shared_ptr<fakeNames> names_ = std::make_shared<fakeNames>();
  std::shared_ptr<fakeSplits> splits_ = std::make_shared<fakeSplits>();
  std::shared_ptr<fakeCandidates> candidates_ = std::make_shared<fakeCandidates>();
  OrdersDeps deps_;
};

// Covers the note's trimming and length limit, the answer for stored and queued notes, and the
// route without a writer.
TEST_F(OrderEdits, InternalNote) {
  const std::string full(2000, 'n');
  struct Case {
    std::string name, body;
    int status;
    std::string code, params, stored;
  };
  // The limit applies to the trimmed text: two blanks, 2000 letters and two more blanks are 2004
  // characters and pass, while 2001 letters are refused. An empty string is a valid note and is
  // written; null and a missing field are both refused as required.
  const std::vector<Case> cases = {
      {"empty note", R"({"internalNotes":""})", 200, "", "{}", ""},
      {"trimmed", "{\"internalNotes\":\"  Rückruf \\n\"}", 200, "", "{}", "Rückruf"},
      {"2000 and blanks", R"({"internalNotes":"  )" + full + R"(  "})", 200, "", "{}", full},
      {"multi-byte counted as characters",
       R"({"internalNotes":")" +
           [] {
             // 2000 letters of two UTF-8 bytes each make 4000 bytes, so a limit counted in bytes
             // would refuse this body.
             std::string s;
             for (int i = 0; i < 2000; ++i) s += "ä";
             return s;
           }() +
           R"("})",
       200, "", "{}", ""},
      {"2001", R"({"internalNotes":")" + full + R"(x"})", 422, "validation.too_long",
       R"({"field":"internalNotes","max":2000})", ""},
      {"null", R"({"internalNotes":null})", 422, "validation.required", R"({"field":"internalNotes"})", ""},
      {"absent", "{}", 422, "validation.required", R"({"field":"internalNotes"})", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The fake is shared by the cases; without this the size check below would count earlier
    // writes.
    notes_->written.clear();
    auto rec = serve("PUT", "/api/v1/orders/A-1/internal-note", tc.body);
    EXPECT_EQ(rec.Code, tc.status) << rec.Body;
    if (tc.status != 200) {
      EXPECT_EQ(ErrorCode(rec), tc.code);
      EXPECT_EQ(ErrorParams(rec.Body), tc.params);
      // Refused input must not reach the writer, not even as a failed attempt.
      EXPECT_TRUE(notes_->written.empty());
      continue;
    }
    // ASSERT instead of EXPECT, because the next lines index the first entry.
    ASSERT_EQ(notes_->written.size(), 1u);
    // This case leaves its stored text empty in the table, so only the number of writes and the
    // echoed answer are checked for it.
    if (tc.name != "multi-byte counted as characters") {
      EXPECT_EQ(notes_->written[0].second, tc.stored);
    }
    auto v = parsed(rec);
    EXPECT_EQ(v.Find("orderNumber")->Text(), "A-1");
    EXPECT_EQ(v.Find("internalNotes")->Text(), "stored:" + notes_->written[0].second);
    // The queue fields are left out of the answer when the note was stored directly.
    EXPECT_EQ(v.Find("queued"), nullptr);
  }

  // Handed to the partner write queue: the trimmed text and the job.
  notes_->failure = zeredivawrites::Queued("job-7").ToError();
  // The writer reports queueing through its error result, yet the route answers with a normal
  // body. The text there comes from the request, so it lacks the "stored:" prefix.
  auto queued = serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":" bitte anrufen "})");
  EXPECT_EQ(queued.Body, R"({"orderNumber":"A-1","internalNotes":"bitte anrufen","queued":true,"jobId":"job-7"})"
                         "\n");
  notes_->failure = orders::OrderError(orders::kCodeNotFound).ToError();
  EXPECT_EQ(ErrorCode(serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":"x"})")), "order.not_found");

  // Without a writer: the input is still checked first.
  deps_.InternalNotes = nullptr;
  EXPECT_EQ(ErrorCode(serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":null})")),
            "validation.required");
  auto unsupported = serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":"x"})");
  EXPECT_EQ(unsupported.Code, 501);
  EXPECT_EQ(ErrorCode(unsupported), "order.internal_note_unsupported");
}

// Covers name clean-up and field errors, the answers to a correction and to a reset, and the order
// of the checks when the service is missing.
TEST_F(OrderEdits, PatientName) {
  names_->state.Zerediva = {"Erika", "Mustermann"};
  // One character over the limit of 100.
  const std::string longPart(101, 'x');
  struct Case {
    std::string name, body;
    int status;
    std::string fields;  // the field errors, or the corrected name
  };
  // One of the two names is enough, and blanks are trimmed and inner runs reduced to one: "  Eva
  // Maria " becomes "Eva Maria" with an empty last name. With neither name both fields are
  // reported. Errors are collected instead of stopping at the first, first name before last name;
  // the escaped control character makes a name malformed.
  const std::vector<Case> cases = {
      {"only the first name", R"({"firstName":"  Eva  Maria "})", 200, "Eva Maria|"},
      {"nothing", "{}", 422,
       R"([{"field":"firstName","code":"validation.required"},{"field":"lastName","code":"validation.required"}])"},
      {"long last name", R"({"firstName":"Eva","lastName":")" + longPart + R"("})", 422,
       R"([{"field":"lastName","code":"validation.too_long","params":{"max":100}}])"},
      {"both faulty", R"({"firstName":"Ev\u0007a","lastName":")" + longPart + R"("})", 422,
       R"([{"field":"firstName","code":"validation.malformed"},)"
       R"({"field":"lastName","code":"validation.too_long","params":{"max":100}}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    names_->corrected.reset();
    auto rec = serve("PUT", "/api/v1/orders/A-1/patient-name", tc.body);
    EXPECT_EQ(rec.Code, tc.status) << rec.Body;
    if (tc.status == 200) {
      ASSERT_TRUE(names_->corrected);
      // The separator shows which part a text landed in, so a swap of first and last name would be
      // noticed.
      EXPECT_EQ(names_->corrected->FirstName + "|" + names_->corrected->LastName, tc.fields);
      continue;
    }
    EXPECT_FALSE(names_->corrected);
    EXPECT_EQ(ErrorCode(rec), "validation.failed");
    auto v = parsed(rec);
    // Comparing the marshalled list also fixes the order of the errors and the absence of params
    // where there are none.
    EXPECT_EQ(v.Find("error")->Find("params")->Find("fields")->Marshal(), tc.fields);
  }

  // The customer part shows the corrected name, while the correction part carries the partner's
  // name, the editor and the time.
  auto corrected = serve("PUT", "/api/v1/orders/A-1/patient-name", R"({"firstName":"Eva","lastName":"Muster"})");
  EXPECT_EQ(corrected.Body,
            R"({"orderNumber":"A-1","customer":{"firstName":"Eva","lastName":"Muster"},"patientNameCorrection":)"
            R"({"zeredivaFirstName":"Erika","zeredivaLastName":"Mustermann","correctedByName":"Anna Apotheke",)"
            R"("correctedAt":"2026-03-02T09:30:00Z"}})"
            "\n");
  EXPECT_EQ(names_->editor.Account, "user-1");
  EXPECT_EQ(names_->editor.Name, "Anna Apotheke");

  auto reset = serve("POST", "/api/v1/orders/A-1/patient-name/reset");
  // After the reset the customer part falls back to the partner's name and the correction part is
  // missing, not null.
  EXPECT_EQ(reset.Body, R"({"orderNumber":"A-1","customer":{"firstName":"Erika","lastName":"Mustermann"}})"
                        "\n");
  EXPECT_EQ(names_->resets, 1);

  // The error is wrapped, so the route has to look through the chain to answer 404; comparing the
  // outermost error alone would miss it.
  names_->failure = errors::Errorf("names: %w", orders::kErrNotFound);
  auto missing = serve("POST", "/api/v1/orders/A-1/patient-name/reset");
  EXPECT_EQ(missing.Code, 404);
  EXPECT_EQ(ErrorCode(missing), "order.not_found");

  // These two requests pin the order of the checks. An empty body would be a validation error, but
  // the missing service is reported first; a blank order number is reported even before that.
  deps_.PatientNames = nullptr;
  EXPECT_EQ(ErrorCode(serve("PUT", "/api/v1/orders/A-1/patient-name", "{}")), "internal.unavailable");
  EXPECT_EQ(ErrorCode(serve("PUT", "/api/v1/orders/%20/patient-name", "{}")), "validation.malformed");
}

// Follows a split request from grams in JSON to the milligrams given to the service, or to the
// field errors.
TEST_F(OrderEdits, PackageSplitInput) {
  struct Case {
    std::string name, body;
    std::vector<std::int64_t> mg;  // passed on
    std::string fields;            // or refused with these field errors
  };
  // Grams are multiplied by 1000 and rounded: 2.5 becomes 2500, and 0.0005 is half a milligram and
  // becomes 1. The upper bound is inclusive, so 10000 g passes as 10000000 mg and 10000.001 g, one
  // milligram more, does not. An empty list is passed on, whereas a missing one is an error. Index
  // and masses are checked independently, so both can appear in one refusal.
  const std::vector<Case> cases = {
      {"two halves", R"({"itemIndex":0,"packagesGrams":[2.5,2.5]})", {2500, 2500}, ""},
      {"half a milligram up", R"({"itemIndex":1,"packagesGrams":[0.0005]})", {1}, ""},
      {"ten kilograms", R"({"itemIndex":0,"packagesGrams":[10000]})", {10000000}, ""},
      {"empty list", R"({"itemIndex":0,"packagesGrams":[]})", {}, ""},
      {"negative",
       R"({"itemIndex":0,"packagesGrams":[-1]})",
       {},
       R"([{"field":"packagesGrams","code":"validation.out_of_range"}])"},
      {"above ten kilograms",
       R"({"itemIndex":0,"packagesGrams":[1,10000.001]})",
       {},
       R"([{"field":"packagesGrams","code":"validation.out_of_range"}])"},
      {"both missing",
       "{}",
       {},
       R"([{"field":"itemIndex","code":"validation.required"},{"field":"packagesGrams","code":"validation.required"}])"},
      {"negative index, no masses",
       R"({"itemIndex":-1})",
       {},
       R"([{"field":"itemIndex","code":"validation.out_of_range"},)"
       R"({"field":"packagesGrams","code":"validation.required"}])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    splits_->requested.reset();
    auto rec = serve("PUT", "/api/v1/orders/A-1/package-split", tc.body);
    // The expected errors decide the branch, not the masses, because an accepted empty list also
    // has no masses.
    if (!tc.fields.empty()) {
      EXPECT_EQ(rec.Code, 422) << rec.Body;
      EXPECT_FALSE(splits_->requested);
      EXPECT_EQ(parsed(rec).Find("error")->Find("params")->Find("fields")->Marshal(), tc.fields);
      continue;
    }
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    ASSERT_TRUE(splits_->requested);
    std::vector<std::int64_t> mg;
    // Whole milligrams are compared, which keeps floating point out of the check.
    for (const auto& m : splits_->requested->Packages) mg.push_back(m.Milligrams());
    EXPECT_EQ(mg, tc.mg);
  }
}

// Checks how the service's results are written as JSON and how its errors become status, code and
// params.
TEST_F(OrderEdits, PackageSplitAnswersAndFaults) {
  weighing::PackageSplit split;
  // The first line has two packages and the second none; the latter is answered as null, not as an
  // empty list. Masses go in as milligrams and come out as grams, 2500 as 2.5.
  split.Positions = {{0, "Blüte A", weighing::Mass(5000), {weighing::Mass(2500), weighing::Mass(2500)}},
                     {1, "Blüte B", weighing::Mass(3000), {}}};
  split.ChangedByName = "Anna Apotheke";
  split.ChangedAt = time::Date(2026, 3, 2, 11, 0, 0);
  splits_->answer = split;
  const std::string body = R"({"itemIndex":0,"packagesGrams":[2.5,2.5]})";
  EXPECT_EQ(
      serve("PUT", "/api/v1/orders/A-1/package-split", body).Body,
      R"({"orderNumber":"A-1","positions":[{"itemIndex":0,"packagesGrams":[2.5,2.5]},)"
      R"({"itemIndex":1,"packagesGrams":null}],"changedByName":"Anna Apotheke","changedAt":"2026-03-02T11:00:00Z"})"
      "\n");
  // A split without positions still answers with an empty list, while the editor and the time are
  // left out.
  splits_->answer = weighing::PackageSplit{};
  EXPECT_EQ(serve("PUT", "/api/v1/orders/A-1/package-split", body).Body, R"({"orderNumber":"A-1","positions":[]})"
                                                                         "\n");

  // The weighing and orders domains each have their own error for an unknown order; both have to
  // give the same 404.
  weighing::Error orderMissing(weighing::kCodeOrderNotFound);
  struct Case {
    std::string name;
    Error err;
    int status;
    std::string code, params;
  };
  const std::vector<Case> cases = {
      {"sum at line 0", weighing::SplitRefusal({{0, std::string(weighing::kCodeSplitSum), 0, 0}}), 422,
       "order.package_split_sum", R"({"position":1})"},
      {"position at line 2", weighing::SplitRefusal({{2, std::string(weighing::kCodeSplitPosition), 0, 0}}), 422,
       "order.package_split_position", R"({"position":3})"},
      {"too many packages", weighing::SplitRefusal({{0, std::string(weighing::kCodeOutOfRange), 2, 10}}), 422,
       "validation.failed",
       R"({"fields":[{"field":"packagesGrams","code":"validation.out_of_range","params":{"max":10,"min":2}}]})"},
      {"filed", errors::Errorf("split: %w", weighing::kErrSplitFiled), 409, "order.package_split_filed", "{}"},
      {"weighing order unknown", orderMissing, 404, "order.not_found", "{}"},
      {"orders order unknown", errors::Errorf("repo: %w", orders::kErrNotFound), 404, "order.not_found", "{}"},
  };
  // The request body is valid throughout, so each refusal comes from the service's error and not
  // from the input checks.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    splits_->answer = Fail(tc.err);
    auto rec = serve("PUT", "/api/v1/orders/A-1/package-split", body);
    EXPECT_EQ(rec.Code, tc.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), tc.code);
    EXPECT_EQ(ErrorParams(rec.Body), tc.params);
  }

  deps_.PackageSplits = nullptr;
  EXPECT_EQ(ErrorCode(serve("PUT", "/api/v1/orders/A-1/package-split", body)), "internal.unavailable");
}

// Covers both sort modes, repeated numbers, the size limit and the refusals.
TEST_F(OrderEdits, FillingSequence) {
  const auto at = [](int day) { return time::Date(2026, 3, day, 8, 0, 0); };
  // A-5 has a zero time, which has to sort last even though it compares as the earliest. Products
  // overlap between A-2 and A-4 (p3) and between A-1 and A-5 (p1); A-3 shares none.
  candidates_->known = {{"A-1", {"A-1", at(3), {"p1", "p2"}}},
                        {"A-2", {"A-2", at(1), {"p3"}}},
                        {"A-3", {"A-3", at(2), {"p9"}}},
                        {"A-4", {"A-4", at(4), {"p3", "p4"}}},
                        {"A-5", {"A-5", time::Time(), {"p1"}}}};
  const std::string all = R"(["A-1","A-2","A-3","A-4","A-5"])";
  auto oldest = serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"oldest","orderNumbers":)" + all + "}");
  EXPECT_EQ(oldest.Body, R"({"orderNumbers":["A-2","A-3","A-1","A-4","A-5"]})"
                         "\n");
  // Oldest first, then each next the one sharing the most products with the one before.
  auto product = serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"product","orderNumbers":)" + all + "}");
  // A-2 is the oldest and starts. A-4 shares p3 with it and comes next although it is the youngest
  // dated order. Nothing left shares a product with A-4, so the oldest remaining, A-3, follows.
  // The same rule then gives A-1, and A-5 comes last.
  EXPECT_EQ(product.Body, R"({"orderNumbers":["A-2","A-4","A-3","A-1","A-5"]})"
                          "\n");

  // The blank before the second A-3 is trimmed before comparing, so the two count as one number.
  auto twice =
      serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"oldest","orderNumbers":["A-3"," A-3","A-1"]})");
  EXPECT_EQ(twice.Body, R"({"orderNumbers":["A-3","A-1"]})"
                        "\n");
  // Repeats are removed before the reader is asked, and the first appearance keeps its place.
  EXPECT_EQ(candidates_->asked, (std::vector<std::string>{"A-3", "A-1"}));

  // 500 entries pass, even above the lock lists' bound; 501 are too many even when they are one number.
  std::string many = "[";
  // None of these numbers is in the fake's table, so they come back as candidates without time or
  // products.
  for (int i = 0; i < 500; ++i) many += std::string(i ? "," : "") + "\"A-" + std::to_string(i) + "\"";
  auto fiveHundred =
      serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"oldest","orderNumbers":)" + many + "]}");
  EXPECT_EQ(fiveHundred.Code, 200) << fiveHundred.Body;
  EXPECT_EQ(candidates_->asked.size(), 500u);
  std::string same = "[";
  for (int i = 0; i < 501; ++i) same += std::string(i ? "," : "") + "\"A-1\"";
  auto tooMany = serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"oldest","orderNumbers":)" + same + "]}");
  EXPECT_EQ(tooMany.Code, 422);
  EXPECT_EQ(ErrorCode(tooMany), "order.too_many");
  EXPECT_EQ(ErrorParams(tooMany.Body), R"({"count":501,"limit":500})");

  struct Case {
    std::string body, code, params;
  };
  // An unknown mode is refused without params, an empty list names the parameter, and one empty
  // number in a longer list refuses the whole request.
  for (const auto& tc : std::vector<Case>{
           {R"({"mode":"newest","orderNumbers":["A-1"]})", "request.invalid_parameter", "{}"},
           {R"({"mode":"oldest","orderNumbers":[]})", "request.invalid_parameter", R"({"parameter":"orderNumbers"})"},
           {R"({"mode":"oldest","orderNumbers":["A-1",""]})", "validation.malformed", R"({"field":"orderNumber"})"},
       }) {
    SCOPED_TRACE(tc.body);
    auto rec = serve("POST", "/api/v1/orders/filling-sequence", tc.body);
    EXPECT_EQ(ErrorCode(rec), tc.code) << rec.Body;
    EXPECT_EQ(ErrorParams(rec.Body), tc.params);
  }
  deps_.FillingCandidates = nullptr;
  EXPECT_EQ(ErrorCode(serve("POST", "/api/v1/orders/filling-sequence", R"({"mode":"oldest","orderNumbers":["A-1"]})")),
            "internal.unavailable");
}

// The note is written under the order's hold: another station's hold refuses it and nothing is written.
class OrderNoteHold : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A return from the base SetUp does not stop this one, so a skipped or failed store has to be
    // noticed before store_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    deps_.Locks = std::make_shared<stations::LockRegistry>(
        stations::NewLockRegistry(repository::stations::NewOrderLocks(store_),
                                  [n = std::make_shared<std::atomic<int>>(0)]() -> Result<std::string> {
                                    return "token-" + std::to_string(++*n);
                                  }));
    deps_.LockIdentity = [](const Context&, const tenant::ID&, std::string_view id) {
      return LockIdentity{"Theke " + std::string(id), "user-1", "Anna"};
    };
    deps_.InternalNotes = notes_;
  }
  std::shared_ptr<fakeNotes> notes_ = std::make_shared<fakeNotes>();
  OrdersDeps deps_;
};

// Sends the note from st-b while st-a holds the order, and once more after the hold has ended.
TEST_F(OrderNoteHold, AHoldOfAnotherStationRefusesTheNote) {
  areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
  // The route and the outer hold must use the same pharmacy, or the two would not meet on the same
  // order.
  routes.pharmacy = tenant_;
  http::ResponseRecorder refused;
  // holdOrder takes just the context from this request, so its method and target do not matter.
  auto r = http::NewRequest("POST", "/x");
  r = r.WithContext(station::WithID(r.Context(), "st-a"));
  auto [outer, outerErr] = holdOrder(
      deps_, r, routes.pharmacy, orders::ParseOrderNumber("A-1").value(), "status", [&](const Context&) -> Error {
        // Sent from inside the held work, which is the one moment when the hold of st-a is sure to
        // be in force.
        refused = routes.serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":"x"})", asWho::pharmacist,
                               "", "st-b");
        return Error();
      });
  ASSERT_FALSE(outerErr) << outerErr.Text();
  EXPECT_TRUE(outer.Held());
  EXPECT_EQ(refused.Code, 409) << refused.Body;
  EXPECT_EQ(ErrorCode(refused), "station.order_held");
  EXPECT_TRUE(notes_->written.empty());

  // The same request now passes, which shows that the refusal came from the hold and that the hold
  // ended with its work.
  auto afterwards = routes.serve("PUT", "/api/v1/orders/A-1/internal-note", R"({"internalNotes":"x"})",
                                 asWho::pharmacist, "", "st-b");
  EXPECT_EQ(afterwards.Code, 200) << afterwards.Body;
  EXPECT_EQ(notes_->written.size(), 1u);
}

}  // namespace
}  // namespace veltrano::httpapi
