// The work of a full prescription crawl (4 statuses of 100 pages) and a catalogue crawl (2 passes of 40
// pages), 50 rows a page, without the dashboard: every canned page decoded into its view rows and mapped,
// the prescriptions collected over the history window, sorted newest first and merged with newer open
// rows, the products of each pass made distinct. The reference decodes the same pages with the base
// JSON decoder alone into the view rows every crawl must read them into (each item and order product
// with a copy of its own JSON); a bare json::Parse, shown beside it, leaves out that decode, which the
// crawl cannot skip. Prints the best time of each and the ratio crawl ÷ reference; the goal is under 3.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json/value.h"
#include "base/time/time.h"
#include "bench/best_time.h"
#include "server/internal/integrations/telemedicine/crawl.h"

namespace {

namespace tm = veltrano::telemedicine;
namespace zv = veltrano::zeredivaview;
using veltrano::Sprintf;

std::string prescriptionPage(const std::string& status, int page) {
  std::string out = R"({"error":false,"data":{"data":[)";
  for (int i = 0; i < 50; ++i) {
    const int n = page * 50 + i;
    if (i) out += ",";
    out += Sprintf(
        R"({"id":"%s-%06d","partnerId":"ZR-%06d","orderNr":"ZD-%06d","status":"%s",)"
        R"("createdAt":"2026-02-%02dT%02d:%02d:00.000Z","userName":"Demo Patient %d [TEST]","prepaid":%s,)"
        R"("telemediziner":"Demo Telemedizin Nord","requestData":{"doctor":{"name":"Dr. Demo [TEST]"},"products":[)"
        R"({"id":"line-%d","name":"Demo Blüte 22/1 [TEST]","productId":"demo-product-flower","slug":"demo-bluete",)"
        R"("pzn":"00000001","quantity":"10"}]},"orderData":{"products":[{"id":"op-%d","url":"https://demo/p",)"
        R"("name":"Demo Blüte 22/1 [TEST]","quantity":10}]}})",
        status, n, n, n, status, 1 + n % 28, n % 24, n % 60, n, n % 2 ? "true" : "false", n, n);
  }
  return out + R"(],"meta":{"pagination":{"pageCount":0}}}})";
}

std::string productPage(const std::string& category, int page) {
  std::string out = R"({"data":{"data":[)";
  for (int i = 0; i < 50; ++i) {
    // Every tenth product repeats one of the page before.
    const int n = i % 10 == 9 && page > 0 ? (page - 1) * 50 + i : page * 50 + i;
    if (i) out += ",";
    out += Sprintf(R"({"id":"%s-%05d","product_id":"%d","url":"https://demo/products/%d","name":"Demo %s %d [TEST]",)"
                   R"("producer_name":"Demo Producer","genetic":"Indica","pzn":"%08d","availibility":"%d.500",)"
                   R"("category_slug":"%s","order_status":"available"})",
                   category, n, n, n, category, n, n, n % 900, category);
  }
  return out + R"(],"meta":{"pagination":{"pageCount":40}}}})";
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
  const int statusPages = tiny ? 2 : 100;
  const int passPages = tiny ? 2 : 40;
  const int rounds = tiny ? 1 : 10;
  const veltrano::time::Time now = veltrano::time::Date(2026, 3, 2, 9);

  std::vector<std::vector<std::string>> statusPagesText;
  for (const auto& status : tm::fullCrawlStatuses()) {
    std::vector<std::string> pages;
    for (int p = 0; p < statusPages; ++p) pages.push_back(prescriptionPage(status.String(), p));
    statusPagesText.push_back(std::move(pages));
  }
  std::vector<std::vector<std::string>> passPagesText;
  for (const auto& pass : tm::cataloguePasses()) {
    std::vector<std::string> pages;
    for (int p = 0; p < passPages; ++p) pages.push_back(productPage(pass.category, p));
    passPagesText.push_back(std::move(pages));
  }

  // The held rows an open refresh published meanwhile: the same prescriptions, every third confirmed.
  std::vector<veltrano::prescriptions::Prescription> held;
  {
    tm::prescriptionCrawlState st;
    st.days = 60;
    for (const auto& pages : statusPagesText) {
      for (const auto& page : pages) {
        zv::Envelope<tm::rawPrescription> env;
        if (veltrano::json::Unmarshal(page, env)) return 1;
        for (const auto& raw : env.data.data) {
          if (auto row = tm::mapPrescription(raw)) held.push_back(std::move(*row));
        }
      }
    }
    for (std::size_t i = 0; i < held.size(); i += 3) held[i].Status = veltrano::prescriptions::kStatusConfirmed;
  }

  std::size_t sink = 0;
  bool failed = false;
  const double crawl = veltrano::bench::best(rounds, [&] {
    tm::prescriptionCrawlState st;
    st.days = 60;
    for (const auto& pages : statusPagesText) {
      std::vector<veltrano::prescriptions::Prescription> accepted;
      for (const auto& page : pages) {
        zv::Envelope<tm::rawPrescription> env;
        if (veltrano::json::Unmarshal(page, env)) failed = true;
        for (const auto& raw : env.data.data) {
          if (auto row = tm::mapPrescription(raw)) accepted.push_back(std::move(*row));
        }
      }
      st.collect(std::move(accepted), now);
    }
    const auto merged = tm::keepNewerOpenRows(tm::newestFirst(st.rows), held, now, st.days);
    sink += merged.size();
    std::vector<veltrano::prescriptions::CatalogProduct> catalogue;
    for (std::size_t pass = 0; pass < passPagesText.size(); ++pass) {
      std::vector<veltrano::prescriptions::CatalogProduct> rows;
      for (const auto& page : passPagesText[pass]) {
        zv::Envelope<tm::rawCatalogProduct> env;
        if (veltrano::json::Unmarshal(page, env)) failed = true;
        for (const auto& raw : env.data.data) {
          if (auto row = tm::mapCatalogProduct(raw)) rows.push_back(std::move(*row));
        }
      }
      for (auto& row : tm::distinctProducts(std::move(rows))) {
        row.Category = tm::cataloguePasses()[pass].category;
        catalogue.push_back(std::move(row));
      }
    }
    sink += catalogue.size();
  });
  const double reference = veltrano::bench::best(rounds, [&] {
    for (const auto& pages : statusPagesText) {
      for (const auto& page : pages) {
        zv::Envelope<tm::rawPrescription> env;
        if (veltrano::json::Unmarshal(page, env)) failed = true;
        sink += env.data.data.size();
      }
    }
    for (const auto& pages : passPagesText) {
      for (const auto& page : pages) {
        zv::Envelope<tm::rawCatalogProduct> env;
        if (veltrano::json::Unmarshal(page, env)) failed = true;
        sink += env.data.data.size();
      }
    }
  });
  const double parse = veltrano::bench::best(rounds, [&] {
    for (const auto* all : {&statusPagesText, &passPagesText}) {
      for (const auto& pages : *all) {
        for (const auto& page : pages) {
          auto value = veltrano::json::Parse(page);
          if (!value) failed = true;
          sink += value ? value->Find("data") != nullptr : 0;
        }
      }
    }
  });
  if (failed) {
    std::fprintf(stderr, "crawl: a canned page did not decode\n");
    return 1;
  }
  std::printf("4 statuses x %d pages and 2 passes x %d pages of 50 rows\n", statusPages, passPages);
  std::printf("%-44s %12s\n", "path", "ms (best)");
  std::printf("%-44s %12.2f\n", "map, collect, sort, merge; distinct products", crawl);
  std::printf("%-44s %12.2f\n", "decode of the same pages (reference)", reference);
  std::printf("%-44s %12.2f\n", "json::Parse of the same pages", parse);
  std::printf("ratio crawl / reference: %.2f (goal: under 3); crawl / parse: %.2f (%zu)\n", crawl / reference,
              crawl / parse, sink % 10);
  return 0;
}
