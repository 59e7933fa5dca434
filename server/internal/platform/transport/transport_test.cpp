#include "server/internal/platform/transport/transport.h"

#include <gtest/gtest.h>
