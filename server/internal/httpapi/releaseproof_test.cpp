#include "server/internal/httpapi/releaseproof.h"
