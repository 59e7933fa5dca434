// What the pharmacy keeps about each staff member: the PIN hash for workstation check-in and the
// positions they may work in, one record per account id.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"

namespace veltrano::repository::settings {

// A position's code; each is a single bit. Other codes may be handed in and are refused on save.
enum class Position : std::uint8_t { kFilling = 1, kShipping = 2, kPharmacist = 4 };

// "abfueller", "versand" or "apotheker"; "" for any other code.
std::string String(Position p);

struct Employee {
  std::string AccountID;
  std::string PINHash;
  std::vector<Position> Positions;  // in the order given, duplicates kept

  friend bool operator==(const Employee&, const Employee&) = default;
};

struct EmployeeQuery {
  int Limit = 0;      // below 1 means 100
  std::string After;  // the page starts after this account id; "" for the first page
};

struct EmployeePage {
  std::vector<settings::Employee> Employees;
  std::string NextAfter;  // After of the next page; "" when there is none
};

// What a change asks for, and what ChangeEmployee answers: the employee to write, or removal.
struct EmployeeUpdate {
  settings::Employee Employee;
  bool Remove = false;
};

// Given the current record and whether it exists, the update to make. It may run more than once for one
// ChangeEmployee (the store repeats conflicted transactions), so it must not act on anything else.
using EmployeeChange = std::function<Result<EmployeeUpdate>(const settings::Employee& current, bool exists)>;

}  // namespace veltrano::repository::settings
