// The request body and answer envelope of the partner dashboard's view reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/json/value.h"

namespace veltrano::zeredivaview {

struct Pagination {
  std::int64_t page = 1;  // the first page is 1
  std::int64_t pageSize = 50;
  static void JsonFields(json::Fields<Pagination>& f) {
    f.Field("page", &Pagination::page);
    f.Field("pageSize", &Pagination::pageSize);
  }
  friend bool operator==(const Pagination&, const Pagination&) = default;
};

struct Filter {
  std::string field;
  std::string op;
  json::Value value;  // numbers and texts as they are meant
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
  std::string dir;
  static void JsonFields(json::Fields<Sort>& f) {
    f.Field("field", &Sort::field);
    f.Field("dir", &Sort::dir);
  }
};

struct Request {
  zeredivaview::Pagination pagination;
  std::optional<zeredivaview::Filters> filters;  // left out when absent
  std::vector<zeredivaview::Sort> sort;          // left out when empty
  static void JsonFields(json::Fields<Request>& f) {
    f.Field("pagination", &Request::pagination);
    f.Field("filters", &Request::filters, json::kOmitEmpty);
    f.Field("sort", &Request::sort, json::kOmitEmpty);
  }
};

struct EnvelopePagination {
  std::int64_t pageCount = 0;  // 0 when the dashboard does not say
  static void JsonFields(json::Fields<EnvelopePagination>& f) { f.Field("pageCount", &EnvelopePagination::pageCount); }
};

struct EnvelopeMeta {
  EnvelopePagination pagination;
  static void JsonFields(json::Fields<EnvelopeMeta>& f) { f.Field("pagination", &EnvelopeMeta::pagination); }
};

template <class Row>
struct EnvelopeData {
  std::vector<Row> data;
  EnvelopeMeta meta;
  static void JsonFields(json::Fields<EnvelopeData>& f) {
    f.Field("data", &EnvelopeData::data);
    f.Field("meta", &EnvelopeData::meta);
  }
};

// One page of a view's rows.
template <class Row>
struct Envelope {
  EnvelopeData<Row> data;
  static void JsonFields(json::Fields<Envelope>& f) { f.Field("data", &Envelope::data); }
};

}  // namespace veltrano::zeredivaview
