// API faults for the errors of the orders, prescriptions and shipping domains: the registered code,
// the parameters a client needs to explain the fault, and the domain error kept as the cause. The
// mappers never fail: an error they do not recognise comes back unchanged.
#pragma once

#include <string_view>

#include "base/errors.h"

namespace veltrano::domainfault {

// For an error of the orders domain. An error that already carries an API fault is returned as it is.
Error Order(const Error& err);

// For an error of the prescriptions domain. A fault wrapped inside the error is given back itself,
// without the outer wrapping (the partner write queue's assignment executor wants it bare).
Error Prescription(const Error& err);
// As Prescription, but a wrapped fault keeps the whole error as its cause (the HTTP routes).
Error PrescriptionKeepingChain(const Error& err);

// For an error of the shipping domain.
Error Shipping(const Error& err);

// The registry knows a status for code.
bool RegisteredCode(std::string_view code);

}  // namespace veltrano::domainfault
