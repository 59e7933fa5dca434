// The reference of the store benchmarks: a bare libpq read of rows, every value touched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "bench/must.h"

namespace veltrano::bench {

// Runs one query in single-row mode with binary results and touches every value, then hands each row to
// eachRow when given; the rows read.
inline std::int64_t ReadRows(PGconn* c, const char* sql, const std::vector<std::string>& args, std::size_t& bytes,
                             const std::function<void(const PGresult*)>& eachRow = nullptr) {
  std::vector<const char*> params;
  params.reserve(args.size());
  for (const std::string& a : args) params.push_back(a.c_str());
  if (!PQsendQueryParams(c, sql, static_cast<int>(params.size()), nullptr, params.data(), nullptr, nullptr, 1)) {
    Die(PQerrorMessage(c));
  }
  if (!PQsetSingleRowMode(c)) Die("single-row mode");
  std::int64_t rows = 0;
  while (PGresult* r = PQgetResult(c)) {
    const ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_SINGLE_TUPLE) {
      ++rows;
      for (int f = 0; f < PQnfields(r); ++f) {
        const char* v = PQgetvalue(r, 0, f);
        bytes += static_cast<std::size_t>(PQgetlength(r, 0, f)) + static_cast<unsigned char>(v[0]);
      }
      if (eachRow) eachRow(r);
    } else if (st != PGRES_TUPLES_OK) {
      Die(std::string(sql) + ": " + PQerrorMessage(c));
    }
    PQclear(r);
  }
  return rows;
}

}  // namespace veltrano::bench
