#include "server/internal/httpapi/qes_route.h"
