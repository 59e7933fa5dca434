#include "server/internal/domain/settings/public/public.h"

#include <gtest/gtest.h>
