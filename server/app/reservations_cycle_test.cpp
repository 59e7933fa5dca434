#include "server/app/reservations_cycle.h"
