/*
 * Ties the data-change relay to a window's life and lets the page call it. Bind creates the relay
 * and wraps the hooks; bindWindow lends it the matching fields of the full window options, takes
 * them back and adds the callable object. The relay starts before the earlier start-up hook and
 * stops before the earlier shut-down hook.
 */
#include "desktop/internal/nativechanges/nativechanges.h"

#include "desktop/internal/nativewindow/operations.h"

namespace veltrano::nativechanges {

std::function<void()> Bind(WindowOptions& options, app::nativeEmitter emit) {
  auto relay = app::NativeDataChanges::New(options.Handler, std::move(emit));
  options.Bind.push_back(relay);
  options.OnStartup = [relay, previous = std::move(options.OnStartup)](const Context& window) {
    relay->start(window);
    if (previous) previous(window);
  };
  options.OnShutdown = [relay, previous = std::move(options.OnShutdown)](const Context& ctx) {
    relay->stop();
    if (previous) previous(ctx);
  };
  return [relay] { relay->stop(); };
}

namespace {

// Results are JSON text, which the page's script parses: stream 7 goes back as 7, and Close
// answers true or false.
nativewindow::BoundObject changesObject(const std::shared_ptr<app::NativeDataChanges>& changes) {
  return {"app",
          "NativeDataChanges",
          {{"Open",
            [changes](const Context&, const json::Value& args) -> Result<std::string> {
              auto path = nativewindow::stringArg(args, 0);
              if (!path) return Fail(path.error());
              std::string cursor;
              // The cursor is optional: when it is missing or null, the relay gets an empty one.
              if (args.Items().size() > 1 && !args.Items()[1].IsNull()) {
                auto c = nativewindow::stringArg(args, 1);
                if (!c) return Fail(c.error());
                cursor = *c;
              }
              auto stream = changes->Open(*path, cursor);
              if (!stream) return Fail(stream.error());
              return std::to_string(*stream);
            }},
           {"Close", [changes](const Context&, const json::Value& args) -> Result<std::string> {
              auto stream = nativewindow::intArg(args, 0);
              if (!stream) return Fail(stream.error());
              return std::string(changes->Close(*stream) ? "true" : "false");
            }}}};
}

}  // namespace

std::function<void()> bindWindow(nativewindow::Options& options, app::nativeEmitter emit) {
  // The three fields are moved out and must all be moved back below, or the window would lose its
  // hooks and bound objects.
  WindowOptions relay{options.Handler, std::move(options.Bind), std::move(options.OnStartup),
                      std::move(options.OnShutdown)};
  std::function<void()> stop = Bind(relay, std::move(emit));
  options.Bind = std::move(relay.Bind);
  options.OnStartup = std::move(relay.OnStartup);
  options.OnShutdown = std::move(relay.OnShutdown);
  // Bind pushes the relay last, so back() is the relay whatever was bound before; the cast depends
  // on that.
  options.Objects.push_back(changesObject(std::static_pointer_cast<app::NativeDataChanges>(options.Bind.back())));
  return stop;
}

}  // namespace veltrano::nativechanges
