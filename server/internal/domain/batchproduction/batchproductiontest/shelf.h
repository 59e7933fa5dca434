// Batches for tests of planning and fulfilment: released ones carry an internal release that
// ReleaseVerifiers() accepts, so they count as verified.
#pragma once

#include <string_view>

#include "server/internal/domain/batchproduction/planning.h"
#include "server/internal/domain/batchproduction/releaser.h"

namespace veltrano::batchproduction::batchproductiontest {

// A flower with PZN, identifier, key and name.
Product TestProduct();

// An order line of the test product over mg milligrams.
OrderItem TestLine(std::int64_t mg);

// An open batch under nr (which ParseNr must accept); created and usable until the given moments.
Batch OpenBatch(std::string_view nr, std::int64_t fillMg, int packages, time::Time usableUntil,
                const Product& product = TestProduct());

// The batch released as the pharmacy's internal release; change nothing that the release covers afterwards.
Batch Signed(const tenant::ID& pharmacy, Batch batch);

// Judges the releases Signed makes.
Verifiers ReleaseVerifiers();

}  // namespace veltrano::batchproduction::batchproductiontest
