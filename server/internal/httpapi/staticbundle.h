// The embedded web interface served over HTTP: bundle files as they are, and for every client-side
// route one of two documents prepared at start from the bundle's index.html, the shell for a caller
// with a session and a bare login document for one without.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agentkit/webbundle/webbundle.h"
#include "base/errors.h"
#include "base/http/http.h"

namespace veltrano::httpapi {

inline const Error kErrNoIndex = errors::New("httpapi: the web bundle has no index.html; run `make web-build` first");

// Tells whether the request carries a session; the session step of the chain fills what it reads.
using SessionPresence = std::function<bool(const http::Request& r)>;

// Serves fsys, which must hold index.html (else kErrNoIndex). Without has_session every caller gets
// the login document.
Result<std::shared_ptr<http::Handler>> NewStaticHandler(std::shared_ptr<const webbundle::FS> fsys,
                                                        SessionPresence has_session = nullptr);

// NewStaticHandler behind the request identifier and the security headers, for the installation
// window: no session step runs there, so documents are always the login document.
Result<std::shared_ptr<http::Handler>> DesktopStaticHandler(std::shared_ptr<const webbundle::FS> fsys);

// 12 hex digits over the names and contents of every script and stylesheet in fsys; "" when the hash
// cannot be made.
std::string assetStamp(const webbundle::FS& fsys);

// Appends "?v=" + stamp to every local, unhashed script and stylesheet reference of document.
std::string withStampedAssets(std::string_view document, std::string_view stamp);

// A minimal page that keeps only the index's script and stylesheet references and its theme metas.
std::string loginDocument(std::string_view index);

}  // namespace veltrano::httpapi
