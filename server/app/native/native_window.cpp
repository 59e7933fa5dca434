#include "server/app/native/native_window.h"

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "server/internal/apperr/apperr.h"
#include "server/internal/store/postgres/pool_config.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {

namespace {

struct lifecycleState {
  Context serve_ctx;
  CancelFunc cancel;
  std::once_flag once;
  bool started = false;
  std::mutex mu;
  std::promise<Error> result;
  std::thread task;
};

}  // namespace

std::string nativePageEscape(std::string_view s) { return http::HTMLEscape(s); }

namespace {

std::string databaseMessage(const Error& err) {
  const auto found = apperr::From(err);
  const std::string code = found ? found->Code() : "";
  if (code == "database.unreachable")
    return "Die konfigurierte PostgreSQL-Datenbank ist nicht vorhanden oder nicht erreichbar. Prüfen Sie, ob "
           "PostgreSQL läuft und die konfigurierte Datenbank erreichbar ist.";
  if (code == "database.authentication_failed")
    return "Die Anmeldung an der PostgreSQL-Datenbank wurde abgelehnt. Prüfen Sie die konfigurierten "
           "Datenbank-Zugangsdaten und Berechtigungen.";
  if (code == "database.setup_permissions" || errors::Is(err, store::postgres::kErrSetupPermissions))
    return "Der PostgreSQL-Benutzer besitzt nicht die benötigten Berechtigungen für diese Datenbank. Prüfen Sie die "
           "Zugriffsrechte. Veltrano darf nicht mit einem Superuser oder einem Benutzer mit BYPASSRLS betrieben "
           "werden.";
  if (code == "database.not_prepared" || errors::Is(err, store::postgres::kErrRuntimeContract))
    return "Die PostgreSQL-Datenbank ist erreichbar, aber nicht für diesen Veltrano Server vorbereitet. Stellen Sie "
           "die zugehörige Datenbank aus einer geprüften Sicherung wieder her oder schließen Sie die "
           "Datenbankvorbereitung ab.";
  return "";
}

std::string databasePage(std::string_view message, std::string_view server) {
  const std::string named =
      server.empty() ? std::string() : "<p>Konfigurierte Datenbank: " + nativePageEscape(server) + "</p>\n";
  return R"(<!doctype html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Veltrano Server · Datenbank nicht verfügbar</title>
<style>
body{margin:0;background:#f0f2e9;color:#252825;font:16px system-ui,sans-serif;display:grid;place-items:center;min-height:100vh}
main{max-width:38rem;margin:2rem;padding:2rem;border:1px solid #d9ded4;border-radius:16px;background:#fff}
h1{font-size:1.5rem;line-height:1.3}
p{line-height:1.6}
.caption{color:#596054}
strong{display:block;margin-top:1.5rem}
</style>
</head>
<body>
<main>
<p class="caption"><small>Veltrano Server</small></p>
<h1>Datenbank nicht verfügbar</h1>
<p role="alert">)" +
         nativePageEscape(message) + "</p>\n" + named +
         R"(<p>Das Fenster bleibt geöffnet. Die Serverfunktionen sind bis zur Wiederherstellung der Verbindung nicht verfügbar.</p>
<strong>Nach der Behebung</strong>
<p>Beenden Sie Veltrano Server und öffnen Sie ihn erneut. Ihre gespeicherte Konfiguration bleibt erhalten.</p>
</main>
</body>
</html>
)";
}

// Stores the answer's Set-Cookie values in the jar once, before the first byte reaches the writer.
class cookieResponse final : public http::ResponseWriter, public http::Unwrapper {
 public:
  cookieResponse(http::ResponseWriter& w, std::function<void(const http::Header&)> remember)
      : w_(w), remember_(std::move(remember)) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    rememberOnce();
    w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    rememberOnce();
    return w_.Write(data);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  void rememberOnce() {
    if (done_) return;
    done_ = true;
    remember_(w_.Header());
  }

 private:
  http::ResponseWriter& w_;
  std::function<void(const http::Header&)> remember_;
  bool done_ = false;
};

}  // namespace

nativeWindowHooks NativeServerWindowLifecycle(std::function<Error(const Context&)> serve,
                                              std::function<void(const Context&)> exit, const log::Logger* logger) {
  auto st = std::make_shared<lifecycleState>();
  std::tie(st->serve_ctx, st->cancel) = WithCancel(Context());
  nativeWindowHooks h;
  h.startUp = [st, serve = std::move(serve), exit = std::move(exit), logger](const Context& window) {
    std::call_once(st->once, [&] {
      std::lock_guard lock(st->mu);
      st->started = true;
      st->task = std::thread([st, serve, exit, logger, window] {
        Error result = serve(st->serve_ctx);
        if (!st->serve_ctx.Done()) {
          result = MakeError<NativeServerStoppedError>(result);
          (logger ? *logger : log::Default())
              .Error("native server runtime ended without a shutdown request", log::Err(result));
          exit(window);
        }
        st->result.set_value(result);
      });
    });
  };
  h.shutDown = [st](const Context&) { st->cancel(); };
  h.finish = [st](Error run) -> Error {
    st->cancel();
    std::thread task;
    {
      std::lock_guard lock(st->mu);
      if (!st->started) return run;
      task = std::move(st->task);
    }
    Error served = st->result.get_future().get();
    if (task.joinable()) task.join();
    return errors::Join({run, served});
  };
  return h;
}

void desktopCookieHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  auto address = net::ParseURL(std::string(kDesktopCookieOrigin) + (r.URL.Path.empty() ? "/" : r.URL.EscapedPath()));
  if (!address) {
    next_->ServeHTTP(w, r);
    return;
  }
  std::set<std::string> carried;
  for (const auto& c : r.Cookies()) carried.insert(c.Name);
  for (const auto& c : jar_->Cookies(*address)) {
    if (carried.contains(c.Name)) continue;
    std::string cookie = r.Header.Get("Cookie");
    if (!cookie.empty()) cookie += "; ";
    cookie += c.Name + "=" + c.Value;
    r.Header.Set("Cookie", cookie);
  }
  cookieResponse wrapped(w, [this, u = *address](const http::Header& h) {
    auto set = http::ParseSetCookies(h);
    if (!set.empty()) jar_->SetCookies(u, set);
  });
  next_->ServeHTTP(wrapped, r);
  wrapped.rememberOnce();
}

std::string nativeDatabaseServer(const Config& config) {
  const config::DatabaseConfig& db = config.Inner().Database;
  if (db.DSN.empty()) return "";
  auto parsed = store::postgres::parsePoolConfig(db.DSN, db.SealedDSN);
  if (!parsed) return "";
  const std::string host = parsed->conn.Get("host");
  if (host.empty()) return "";
  const std::string port = parsed->conn.Get("port");
  return "Server " + host + (port.empty() ? "" : ", Port " + port);
}

std::pair<std::shared_ptr<http::Handler>, bool> NativeServerDatabaseUnavailable(const Error& err,
                                                                                const Config& config) {
  const std::string message = databaseMessage(err);
  if (message.empty()) return {nullptr, false};
  const std::string page = databasePage(message, nativeDatabaseServer(config));
  return {http::MakeHandler([page](http::ResponseWriter& w, http::Request& r) {
            http::Header& h = w.Header();
            h.Set("Cache-Control", "no-store");
            h.Set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; form-action 'none'; "
                  "base-uri 'none'");
            h.Set("X-Content-Type-Options", "nosniff");
            if (r.Method == "GET" && r.URL.Path == "/") {
              h.Set("Content-Type", "text/html; charset=utf-8");
              w.WriteHeader(200);
              (void)w.Write(page);
              return;
            }
            h.Set("Content-Type", "text/plain; charset=utf-8");
            w.WriteHeader(503);
            (void)w.Write("Server database unavailable\n");
          }),
          true};
}

}  // namespace veltrano::app
