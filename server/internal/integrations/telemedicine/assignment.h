// The lookup of one prescription by its number on the dashboard's prescription view, shared by the
// assignment, the prescription mails and the status-write recovery. Package-internal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/integrations/telemedicine/session.h"
#include "server/internal/integrations/zeredivaview/zeredivaview.h"

namespace veltrano::telemedicine {

struct assignmentFilters {
  std::vector<zeredivaview::Filter> items;
  std::string logicOperator = "and";
  std::vector<std::string> quickFilterValues;
  std::string quickFilterLogicOperator = "and";
  static void JsonFields(json::Fields<assignmentFilters>& f) {
    f.Field("items", &assignmentFilters::items);
    f.Field("logicOperator", &assignmentFilters::logicOperator);
    f.Field("quickFilterValues", &assignmentFilters::quickFilterValues);
    f.Field("quickFilterLogicOperator", &assignmentFilters::quickFilterLogicOperator);
  }
};

// The first page of a view filtered by one field.
struct assignmentRequest {
  zeredivaview::Pagination pagination;
  assignmentFilters filters;
  static void JsonFields(json::Fields<assignmentRequest>& f) {
    f.Field("pagination", &assignmentRequest::pagination);
    f.Field("filters", &assignmentRequest::filters);
  }
};

assignmentRequest singleFilter(std::string field, std::string op, std::string value);

struct assignmentTotal {
  std::optional<std::int64_t> total;
  static void JsonFields(json::Fields<assignmentTotal>& f) { f.Field("total", &assignmentTotal::total); }
};
struct assignmentMeta {
  assignmentTotal pagination;
  static void JsonFields(json::Fields<assignmentMeta>& f) { f.Field("pagination", &assignmentMeta::pagination); }
};

template <class Row>
struct assignmentData {
  std::vector<Row> data;
  assignmentMeta meta;
  static void JsonFields(json::Fields<assignmentData>& f) {
    f.Field("data", &assignmentData::data);
    f.Field("meta", &assignmentData::meta);
  }
};

template <class Row>
struct assignmentEnvelope {
  std::optional<bool> error;
  assignmentData<Row> data;
  static void JsonFields(json::Fields<assignmentEnvelope>& f) {
    f.Field("error", &assignmentEnvelope::error);
    f.Field("data", &assignmentEnvelope::data);
  }
  // error present and false, total present and 1, exactly one row.
  bool uniqueHit() const {
    return error.has_value() && !*error && data.meta.pagination.total == 1 && data.data.size() == 1;
  }
};

// The row of the prescription with that number, found only as the one hit of a "contains" search.
// The caller holds the gate and is logged in; the error is returned unclassified.
template <class Row>
Result<std::optional<Row>> lookupPrescription(const Context& ctx, zeredivaSession& s, std::string_view number) {
  assignmentEnvelope<Row> answer;
  if (Error err = s.postJSONProbe(ctx, "/api/v1/views/prescriptions/prescriptions/" + s.pharmacyID,
                                  singleFilter("partnerId", "contains", std::string(number)), into(answer))) {
    return Fail(err);
  }
  if (!answer.uniqueHit()) return std::optional<Row>{};
  return std::optional<Row>(std::move(answer.data.data.front()));
}

}  // namespace veltrano::telemedicine
