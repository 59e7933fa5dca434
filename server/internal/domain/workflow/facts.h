// What the workflow policy of a pharmacy needs to know about one order.
#pragma once

#include <string>

namespace veltrano::workflow {

// The facts of one order, as names; an unknown value is the empty name.
struct Facts {
  std::string Status;        // wire name of the order status
  std::string Payment;       // payment name
  std::string Prescription;  // prescription name
  std::string DeliveryType;  // delivery method, else the platform's delivery type
  std::string Channel;       // wire text of the dispensing channel
  bool Pending = false;      // a status change is on its way to the platform

  friend bool operator==(const Facts&, const Facts&) = default;
};

}  // namespace veltrano::workflow
