// The window of the office inbox: the sort key and direction, the page asked for, and how the
// answer's rows and order-number lists are sorted and cut to it.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"
#include "base/net/url.h"

namespace veltrano::httpapi {

struct officeInboxAnswer;

struct officeWindow {
  bool windowed = false;
  std::int64_t page = 0;
  std::int64_t size = 0;
  // Empty: the reader's order.
  std::string sortKey;
  bool descending = false;

  // Sorts the rows (ties by date, newest first), cuts the page and the three order-number lists, and
  // sets "page" and "size"; "count" is left as it is.
  void apply(officeInboxAnswer& answer) const;

  friend bool operator==(const officeWindow&, const officeWindow&) = default;
};

// "sort" and "order" are checked before "page" and "size"; a refusal is "request.invalid_parameter"
// naming the parameter.
Result<officeWindow> readOfficeWindow(const net::Values& query);

}  // namespace veltrano::httpapi
