#include "web/bundle/bundle.h"

// Bundle() itself is generated from web/dist at build time (cmake/vt_embed_dir.cmake).
