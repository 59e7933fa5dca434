// Members of a JSON answer as the road tests read them: blank, false or -1 where a member is missing
// or of another type, so that a check fails on the value instead of stopping the walk.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace veltrano::app::e2e {

inline std::string textOf(const json::Value& v, std::string_view member) {
  const json::Value* m = v.Find(member);
  return m ? m->Text() : std::string();
}

inline bool flagOf(const json::Value& v, std::string_view member) {
  const json::Value* m = v.Find(member);
  return m && m->IsBool() && m->AsBool();
}

inline double gramsOf(const json::Value& v, std::string_view member) {
  const json::Value* m = v.Find(member);
  if (!m || !m->IsNumber()) return -1;
  auto d = m->Float64();
  return d ? *d : -1;
}

// Grams as the documents print them: two decimals with a decimal comma.
inline std::string printedGrams(double grams) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f g", grams);
  std::string s = buf;
  for (char& c : s) {
    if (c == '.') c = ',';
  }
  return s;
}

}  // namespace veltrano::app::e2e
