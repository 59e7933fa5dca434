// Between the server window and the server: the window lifecycle that runs the listener loop while the
// window lives, the window's cookie jar kept on the server side, and the page the window shows when
// the installed server cannot use its database.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "server/app/native/native_config.h"

namespace veltrano::app {

// The listener loop ended although no shutdown was asked for.
class NativeServerStoppedError final : public ErrorNode {
 public:
  explicit NativeServerStoppedError(Error cause) : Cause(std::move(cause)) {}
  std::string Message() const override {
    return Cause ? "native server stopped unexpectedly: " + Cause.Text() : "native server stopped before shutdown";
  }
  std::string TypeName() const override { return "*app.NativeServerStoppedError"; }
  std::vector<Error> Causes() const override { return Cause ? std::vector<Error>{Cause} : std::vector<Error>{}; }

  Error Cause;
};

struct nativeWindowHooks {
  std::function<void(const Context& window)> startUp;
  std::function<void(const Context& ctx)> shutDown;
  // Called once after the window closed: the run error joined with the server task's result.
  std::function<Error(Error run)> finish;
};

// serve: the listener loop; exit: closes the window without asking; logger may be null.
nativeWindowHooks NativeServerWindowLifecycle(std::function<Error(const Context&)> serve,
                                              std::function<void(const Context&)> exit, const log::Logger* logger);

// The window's cookies live under one pseudo-origin of the reserved .invalid domain.
inline constexpr std::string_view kDesktopCookieOrigin = "https://veltrano-window.invalid";

// Keeps the cookies that answers to the server's own window set, and sends them with later window
// requests (a cookie the window sends itself wins).
class desktopCookieHandler final : public http::Handler {
 public:
  explicit desktopCookieHandler(std::shared_ptr<http::Handler> next,
                                std::shared_ptr<http::CookieJar> jar = std::make_shared<http::MemoryCookieJar>())
      : next_(std::move(next)), jar_(std::move(jar)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::shared_ptr<http::Handler> next_;
  std::shared_ptr<http::CookieJar> jar_;
};

// The five characters of HTML replaced by character references.
std::string nativePageEscape(std::string_view s);

// The configured database server as the database page names it ("Server host, Port port"): never the
// login, its password or the database; empty when the configuration names no host.
std::string nativeDatabaseServer(const Config& config);
// The page for a database failure of config's database, or no handler when err is not one.
std::pair<std::shared_ptr<http::Handler>, bool> NativeServerDatabaseUnavailable(const Error& err, const Config& config);

}  // namespace veltrano::app
