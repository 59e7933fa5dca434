// Test doubles: a prescription source serving scripted pages and a partner stock source.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "server/internal/domain/prescriptions/internal.h"

namespace veltrano::prescriptions::testing {

inline const tenant::ID kTenant = tenant::MustParse("apotheke-nord");

inline Quantity Qty(std::string raw) { return Quantity{std::move(raw), true}; }

// One scripted answer: the page count it announces and how many rows it holds, or an error.
struct PageScript {
  PageScript(int c, int r, Error e = Error()) : count(c), rows(r), err(std::move(e)) {}
  int count;
  int rows;
  Error err;
};

class FakeSource : public Source {
 public:
  prescriptions::Capabilities caps{kModeInterim, false};
  // Page n answers script[n-1]; when the script is empty, the fixed rows below are one page of one.
  std::vector<PageScript> script;
  std::vector<Prescription> listing;
  std::vector<CatalogProduct> catalogue;
  std::function<void(int page)> afterPage;  // runs after a page was served
  std::vector<PageRequest> requests;

  prescriptions::Capabilities Capabilities() override { return caps; }
  Error InvalidateOrders(const Context&, const tenant::ID&) override { return Error(); }
  Result<CatalogPage> ListInventoryProducts(const Context&, const tenant::ID&, const PageRequest& req) override {
    CatalogPage page;
    if (Error err = serve(req, catalogue, page.Rows, page.PageCount, [](int p, int i) {
          CatalogProduct row;
          row.ID = Sprintf("c%d-%d", p, i);
          return row;
        })) {
      return Fail(err);
    }
    return page;
  }
  Result<PrescriptionPage> ListPrescriptions(const Context&, const tenant::ID&, const PageRequest& req) override {
    PrescriptionPage page;
    if (Error err = serve(req, listing, page.Rows, page.PageCount, [](int p, int i) {
          Prescription row;
          row.ID = Sprintf("p%d-%d", p, i);
          row.Status = kStatusNew;
          return row;
        })) {
      return Fail(err);
    }
    return page;
  }
  Result<StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&, const StatusUpdate&) override {
    return StatusUpdateResult{};
  }

 protected:
  template <class Row, class Make>
  Error serve(const PageRequest& req, const std::vector<Row>& fixed, std::vector<Row>& rows, int& count, Make make) {
    requests.push_back(req);
    if (script.empty()) {
      rows = fixed;
      count = 1;
    } else {
      if (req.Page < 1 || static_cast<std::size_t>(req.Page) > script.size()) {
        return errors::New("fake: page out of script");
      }
      const PageScript& s = script[static_cast<std::size_t>(req.Page - 1)];
      if (s.err) return s.err;
      for (int i = 0; i < s.rows; ++i) rows.push_back(make(req.Page, i));
      count = s.count;
    }
    if (afterPage) afterPage(req.Page);
    return Error();
  }
};

// A source with its own inbox listing.
class FakeInboxSource : public FakeSource, public InboxSource {
 public:
  std::vector<Prescription> inbox;
  int inboxPages = 1;  // announced page count; each page serves the same rows

  Result<PrescriptionPage> ListPrescriptionInbox(const Context&, const tenant::ID&, const PageRequest& req) override {
    requests.push_back(req);
    return PrescriptionPage{inbox, inboxPages};
  }
};

// A source that only names another one.
class FakeSelectingSource : public FakeSource, public SelectingSource {
 public:
  Result<std::shared_ptr<Source>> selected;
  int selections = 0;

  Result<std::shared_ptr<Source>> SelectedSource(const Context&, const tenant::ID&) override {
    ++selections;
    return selected;
  }
};

class FakeStock : public StockSource {
 public:
  Result<PartnerStockAnswer> cached = PartnerStockAnswer{};
  Result<PartnerStockAnswer> live = PartnerStockAnswer{};
  std::vector<std::string> calls;

  Result<PartnerStockAnswer> PartnerStock(const Context&, const tenant::ID&) override {
    calls.emplace_back("cached");
    return cached;
  }
  Result<PartnerStockAnswer> LivePartnerStock(const Context&, const tenant::ID&) override {
    calls.emplace_back("live");
    return live;
  }
};

// A sellable catalogue row with a known stock figure in grams.
inline CatalogProduct Stocked(std::string id, std::string grams) {
  CatalogProduct row;
  row.ID = std::move(id);
  row.Online = true;
  row.StockAvailable = Qty(std::move(grams));
  return row;
}

inline Item Line(std::string productID, Quantity quantity) {
  Item item;
  item.ProductID = std::move(productID);
  item.Quantity = std::move(quantity);
  return item;
}

}  // namespace veltrano::prescriptions::testing
