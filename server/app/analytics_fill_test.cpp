#include "server/app/analytics_fill.h"
