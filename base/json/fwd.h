// Forward declarations for headers that only declare a record's JSON mapping:
//
//   struct Order {
//     ...
//     static void JsonFields(json::Fields<Order>& f);  // defined in the .cpp with base/json/record.h
//   };
#pragma once

namespace veltrano::json {

template <class T>
class Fields;
class Writer;
class Value;
class Decoder;
struct RawMessage;

}  // namespace veltrano::json
