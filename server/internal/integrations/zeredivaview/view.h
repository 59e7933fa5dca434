// The partner dashboard's view requests and the envelope of their answers, in the dashboard's own format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace veltrano::zeredivaview {

struct Pagination {
  std::int64_t page = 0;
  std::int64_t pageSize = 0;
  static void JsonFields(json::Fields<Pagination>& f) {
    f.Field("page", &Pagination::page);
    f.Field("pageSize", &Pagination::pageSize);
  }
};

struct Filter {
  std::string field;
  std::string op;  // "=", "onOrAfter", ...
  std::string value;
  static void JsonFields(json::Fields<Filter>& f) {
    f.Field("field", &Filter::field);
    f.Field("operator", &Filter::op);
    f.Field("value", &Filter::value);
  }
};

struct Filters {
  std::vector<Filter> items;
  static void JsonFields(json::Fields<Filters>& f) { f.Field("items", &Filters::items); }
};

struct Sort {
  std::string field;
  std::string dir;  // "asc" or "desc"
  static void JsonFields(json::Fields<Sort>& f) {
    f.Field("field", &Sort::field);
    f.Field("dir", &Sort::dir);
  }
};

// One list request; "filters" is left out when absent and "sort" when empty.
struct Request {
  Pagination pagination;
  std::optional<Filters> filters;
  std::vector<Sort> sort;
  static void JsonFields(json::Fields<Request>& f) {
    f.Field("pagination", &Request::pagination);
    f.Field("filters", &Request::filters, json::kOmitEmpty);
    f.Field("sort", &Request::sort, json::kOmitEmpty);
  }
};

struct PagePagination {
  std::int64_t pageCount = 0;
  static void JsonFields(json::Fields<PagePagination>& f) { f.Field("pageCount", &PagePagination::pageCount); }
};

struct PageMeta {
  PagePagination pagination;
  static void JsonFields(json::Fields<PageMeta>& f) { f.Field("pagination", &PageMeta::pagination); }
};

// The rows of one answer, as Row.
template <class Row>
struct Page {
  std::vector<Row> data;
  PageMeta meta;
  static void JsonFields(json::Fields<Page>& f) {
    f.Field("data", &Page::data);
    f.Field("meta", &Page::meta);
  }
};

// {"data": {"data": rows, "meta": {"pagination": {"pageCount"}}}}.
template <class Row = json::RawMessage>
struct Envelope {
  Page<Row> data;
  static void JsonFields(json::Fields<Envelope>& f) { f.Field("data", &Envelope::data); }
};

}  // namespace veltrano::zeredivaview
