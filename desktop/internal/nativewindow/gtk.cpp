// The GTK window: WebKitGTK shows the page, every request of the page reaches the in-process handler
// through the shell's own URL scheme, bound objects answer script messages, events are evaluated in
// the page.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <future>
#include <thread>

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include "agentkit/noticebox/noticebox.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strconv.h"
#include "desktop/internal/nativewindow/pagequeue.h"
#include "desktop/internal/nativewindow/shell.h"
#include "server/internal/httpapi/origin/origin.h"

namespace veltrano::nativewindow {

namespace {

const Error kErrNoWindow = errors::New("nativewindow: the window is not running");
// 64 MiB, or 67,108,864 bytes. A body of exactly this size still passes.
constexpr std::int64_t kMaxRequestBody = 64 << 20;
// Must stay the same as the handler name in bridgeScript and the detail of the signal connected in
// Run; otherwise the page's calls reach nobody.
constexpr char kMessageHandler[] = "veltrano";
// The change relay's event: each data message carries the whole state of its stream, so a newer one of
// the same stream replaces an older one the page has not taken; its "ended" message always goes.
constexpr std::string_view kDataChangesEvent = "veltrano:data-changes";

// The key under which an event may give way to a newer one (none: it is always delivered).
std::string coalescingKey(std::string_view event, const json::Value& payload) {
  // For example {"stream":1} gives the key "1", while {"stream":1,"ended":true} gives none, so the
  // end of a stream cannot be replaced by another message.
  if (event != kDataChangesEvent || !payload.IsObject()) return {};
  const json::Value* stream = payload.Find("stream");
  const json::Value* ended = payload.Find("ended");
  // An "ended" that is anything but false counts as an end, so a message of unexpected shape is
  // delivered rather than dropped.
  if (stream == nullptr || !stream->IsNumber() || (ended != nullptr && !(ended->IsBool() && !ended->AsBool())))
    return {};
  return stream->Text();
}

// Runs f on the main loop from an idle callback.
void post(std::function<void()> f) {
  // The function moves to the heap because it outlives this call; GLib deletes it through the
  // destroy callback. May be called from any thread. The default priority keeps posted work from
  // waiting behind the idle work that GTK does at lower priority.
  auto* fn = new std::function<void()>(std::move(f));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      fn, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The chooser takes over the new filter's floating reference, so nothing is released here.
void appendFilters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.DisplayName.c_str());
    gtk_file_filter_add_pattern(filter, f.Pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Shows the dialog and takes over the caller's reference to it. An empty path means the user
// cancelled or the choice has no local file name. The run call turns a nested main loop, so other
// callbacks can run while the dialog is open.
std::string chosenPath(GtkFileChooserNative* dialog) {
  std::string path;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = name;
      g_free(name);
    }
  }
  g_object_unref(dialog);
  return path;
}

class GtkShell;

// The answer of one scheme request: the status and headers finish the WebKit request from the main
// loop, the body flows through a pipe whose reading end WebKit reads as a stream.
class schemeAnswer final : public http::ResponseWriter, public http::Flusher {
 public:
  // Takes over the reference that serveScheme added to the request; the posted callback that
  // finishes the request gives it back.
  schemeAnswer(WebKitURISchemeRequest* request, CancelFunc cancel) : request_(request), cancel_(std::move(cancel)) {}
  ~schemeAnswer() override {
    if (fd_ >= 0) ::close(fd_);
  }
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // Later calls are ignored, since the status has gone out. Interim 1xx codes are skipped so
    // that the final status can still follow; 101 is final and goes through.
    if (committed_ || (code >= 100 && code < 200 && code != 101)) return;
    commit(code);
  }
  // Blocks the worker until the pipe has taken all the data. If the page goes away halfway, the
  // count so far is returned and the next call fails.
  Result<std::size_t> Write(std::string_view data) override {
    if (!committed_) {
      // The type is guessed from the first bytes and has to be set before commit, which copies the
      // headers.
      if (!header_.Has("Content-Type") && !data.empty()) header_.Set("Content-Type", http::DetectContentType(data));
      commit(200);
    }
    if (fd_ < 0) return Fail(errors::New("nativewindow: the page stopped reading"));
    std::size_t done = 0;
    // The pipe may take part of the data. With 60,000 bytes free, a write of 100,000 returns
    // 60,000; the rest meets EAGAIN and waits for WebKit to read.
    while (done < data.size()) {
      const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        (void)::poll(&p, 1, 200);
        // The 200 ms limit on the poll is what brings the loop back here, so a page that stops
        // reading cannot hold the worker after the context has ended.
        if (stopped_ && stopped_()) return gone(done);
        continue;
      }
      // The usual case is EPIPE, because WebKit has closed the reading end.
      return gone(done);
    }
    return data.size();
  }
  void Flush() override {
    // Body bytes go straight into the pipe, so the one thing that can still be held back is the
    // status with its headers.
    if (!committed_) commit(200);
  }
  // Ends the answer: an error before the answer started fails the request.
  void finish(const Error& err) {
    // Once the answer is committed the status cannot change any more; a late error just ends the
    // body below.
    if (!committed_ && err) {
      committed_ = true;
      WebKitURISchemeRequest* request = request_;
      // The request is captured as a plain pointer and not through this: the answer lives on the
      // worker's stack and may be gone when the callback runs.
      post([request, text = err.Text()] {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, text.c_str());
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        g_object_unref(request);
      });
      return;
    }
    if (!committed_) commit(200);
    // Closing the writing end is how WebKit learns that the body is complete.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Asked while the pipe is full; true gives up the write. It may be left empty.
  std::function<bool()> stopped_;

 private:
  // Closes the pipe and cancels the request's context, so that a handler watching it can stop
  // producing output nobody reads.
  Result<std::size_t> gone(std::size_t done) {
    ::close(fd_);
    fd_ = -1;
    cancel_();
    if (done == 0) return Fail(errors::New("nativewindow: the page stopped reading"));
    return done;
  }
  // Sends status and headers to the main loop and opens the pipe. Body bytes may be written before
  // WebKit starts reading; the pipe holds them. On failure fd_ stays -1, which makes later writes
  // fail, and the callback ends the request with an error.
  void commit(int code) {
    committed_ = true;
    int fds[2];
    // Close-on-exec keeps child processes from inheriting the writing end; a copy held there would
    // keep the body from ending.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      fds[0] = fds[1] = -1;
    } else {
      (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
      fd_ = fds[1];
    }
    std::int64_t length = -1;
    // -1 tells WebKit that the length is unknown. An absent, unreadable or negative Content-Length
    // leaves it so.
    if (auto n = strconv::ParseInt(header_.Get("Content-Length"), 10, 64); n && *n >= 0) length = *n;
    WebKitURISchemeRequest* request = request_;
    post([request, code, length, readFd = fds[0], header = header_] {
      if (readFd < 0) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "nativewindow: no pipe for the answer");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        g_object_unref(request);
        return;
      }
      // TRUE hands the descriptor to the stream, which closes it when it is released.
      GInputStream* body = g_unix_input_stream_new(readFd, TRUE);
      WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
      webkit_uri_scheme_response_set_status(response, static_cast<guint>(code), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [name, values] : header) {
        // Values are appended one by one, so a repeated header such as Set-Cookie keeps its
        // separate lines.
        for (const auto& v : values) soup_message_headers_append(headers, name.c_str(), v.c_str());
      }
      const std::string type = header.Get("Content-Type");
      if (!type.empty()) webkit_uri_scheme_response_set_content_type(response, type.c_str());
      // The response takes ownership of the header object, which is why it is not released with
      // the others below.
      webkit_uri_scheme_response_set_http_headers(response, headers);
      webkit_uri_scheme_request_finish_with_response(request, response);
      g_object_unref(response);
      g_object_unref(body);
      g_object_unref(request);
    });
  }

  WebKitURISchemeRequest* request_;
  CancelFunc cancel_;
  http::Header header_;
  bool committed_ = false;
  int fd_ = -1;
};

// Widgets and WebKit objects are used on the thread that turns the main loop. Requests and bound
// calls run on worker threads, which reach that loop through post when they need no answer and
// through onMain when they do. An object serves one Run.
class GtkShell final : public Shell {
 public:
  Error Run(Options options) override;
  void Quit(const Context& window) override;
  void Emit(const Context& window, std::string_view event, const std::string& payload) override;
  Result<std::string> Question(const Context& window, const QuestionDialogOptions& options) override;
  Result<std::string> SaveFile(const Context& window, const SaveDialogOptions& options) override;
  Result<std::string> OpenFile(const Context& window, const OpenDialogOptions& options) override;
  Result<std::string> OpenDirectory(const Context& window, const FolderDialogOptions& options) override;
  Error MessageBox(std::string_view text) override;
  bool Headless() const override { return false; }

 private:
  // Runs f on the main loop and waits for it; fails once the window no longer runs.
  Error onMain(const std::function<void()>& f);
  void startWorker(std::function<void()> work);
  void serveScheme(WebKitURISchemeRequest* request);
  void answerMessage(JSCValue* value, WebKitScriptMessageReply* reply);
  bool deleteEvent();
  // On the main loop: hands the waiting events to the page as far as it has room.
  void pumpPage();
  static void pageRan(GObject* view, GAsyncResult* result, gpointer self);
  void warn(std::string_view message, const Error& err) const {
    if (options_.Log) options_.Log->Warning(std::string(message) + ": " + err.Text());
  }

  Options options_;
  // The parent of the request contexts and the context given to hooks and bound calls; Run cancels
  // it after the shut-down hook.
  Context window_;
  // True while Run keeps the main loop turning, the last phase of closing included. Atomic because
  // workers read it.
  std::atomic<bool> pumping_{false};
  // Once set, closing no longer asks OnBeforeClose.
  std::atomic<bool> quitting_{false};
  // Cleared together with view_ by the destroy signal, so callbacks that run later have to test
  // them.
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::mutex mu_;
  std::condition_variable idle_;
  // Guarded by mu_. Run does not return while this is above zero, because the workers use this
  // object.
  int workers_ = 0;
  bool ran_ = false;
  // Scripts waiting for the page. Each one taken out must be matched by one Done, or the queue
  // would count it as still running.
  pageQueue page_;
};

Error GtkShell::onMain(const std::function<void()>& f) {
  if (!pumping_) return kErrNoWindow;
  // The thread that turns the loop must call f directly; waiting here for its own callback would
  // block it for good.
  if (g_main_context_is_owner(g_main_context_default())) {
    f();
    return {};
  }
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  post([f, done] {
    f();
    done->set_value();
  });
  // The wait is cut into 100 ms pieces because a callback posted after the loop's last turn does
  // not run; without the check the caller would hang.
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!pumping_) return kErrNoWindow;
  }
  return {};
}

// The work must keep its failures to itself: an exception leaving a thread ends the process.
void GtkShell::startWorker(std::function<void()> work) {
  {
    // Counted before the thread exists, so Run cannot see zero while a worker is about to start.
    std::lock_guard lock(mu_);
    ++workers_;
  }
  std::thread([this, work = std::move(work)] {
    work();
    // Notifying under the lock means that Run, which needs the lock to wake, cannot move on before
    // the notification has been made.
    std::lock_guard lock(mu_);
    --workers_;
    idle_.notify_all();
  }).detach();
}

// On the main loop this just collects what the request holds. Reading the body and running the
// handler can block, so a worker does both.
void GtkShell::serveScheme(WebKitURISchemeRequest* request) {
  // Keeps the request alive after this callback returns. The reference is released when the answer
  // is finished, so the worker has to reach finish on every path.
  g_object_ref(request);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  http::Header header;
  if (SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        in, [](const char* name, const char* value, gpointer h) { static_cast<http::Header*>(h)->Add(name, value); },
        &header);
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  startWorker([this, request, uri = std::move(uri), method = std::string(method ? method : "GET"),
               header = std::move(header), body] {
    // A context for this one request: it ends with the window, when the page stops reading, or at
    // the end of this worker.
    auto [ctx, cancel] = WithCancel(window_);
    schemeAnswer answer(request, cancel);
    answer.stopped_ = [ctx = ctx] { return ctx.Done(); };
    std::string content;
    Error failed;
    if (body) {
      char buf[16384];
      for (;;) {
        GError* e = nullptr;
        const gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &e);
        if (n < 0) {
          failed = errors::Errorf("nativewindow: request body: %s", e ? e->message : "read failed");
          if (e) g_error_free(e);
          break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
        // Checked after appending, so up to one buffer of 16,384 bytes beyond the limit is held
        // before the request fails.
        if (static_cast<std::int64_t>(content.size()) > kMaxRequestBody) {
          failed = errors::New("nativewindow: request body too large");
          break;
        }
      }
      g_object_unref(body);
    }
    // Only the window's own host is served; the rest of the address is the request target.
    const auto own = std::string(origin::kDesktopShellScheme) + "://" + std::string(origin::kDesktopShellHost);
    std::string target;
    // The character after the host must end it. Without that test, a longer host name that merely
    // begins with the window's own would be accepted.
    if (uri.starts_with(own) && (uri.size() == own.size() || uri[own.size()] == '/' || uri[own.size()] == '?')) {
      target = uri.substr(own.size());
    } else if (!failed) {
      failed = errors::Errorf("nativewindow: not the window's address %q", uri);
    }
    // The own address followed by ?a=1 becomes /?a=1, and the bare address becomes a single slash.
    if (target.empty() || target[0] != '/') target = "/" + target;
    // A fragment is not part of a request target: /a?x=1#top is served as /a?x=1.
    if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (!failed) {
      http::Request r;
      // A target that cannot be turned into a request becomes an ordinary failure here, so the
      // page still gets an answer and no exception leaves the worker.
      auto caught = Guard([&] { r = http::NewRequest(method, target, std::move(content)); });
      if (caught) {
        failed = errors::Errorf("nativewindow: request target %q", target);
      } else {
        r.Header = header;
        r.Host = std::string(origin::kDesktopShellHost);
        // The request comes from the page in this process, so there is no peer address to report.
        r.RemoteAddr.clear();
        r.SetContext(ctx);
        failed = http::ServeInProcessStream(*options_.Handler, std::move(r), answer);
      }
    }
    if (failed) warn("window: request failed", failed);
    // Also needed after success: it commits an answer that wrote nothing as 200 and closes the
    // pipe.
    answer.finish(failed);
    cancel();
  });
}

// Takes a bound call from the page and answers it later. The extra references on the script
// context and the reply keep both alive until the posted answer has used them.
void GtkShell::answerMessage(JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "nativewindow: a bound call is JSON text");
    return;
  }
  char* raw = jsc_value_to_string(value);
  std::string message = raw ? raw : "";
  g_free(raw);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // A bound method may open a dialog and wait for it. On the main loop's thread that would hold up
  // the page, so the call runs on a worker.
  startWorker([this, message = std::move(message), js, reply] {
    auto answer = callBound(options_.Objects, window_, message);
    // Back to the main loop, as the script value and the reply belong to WebKit objects used
    // there.
    post([answer = std::move(answer), js, reply] {
      if (answer) {
        JSCValue* v = jsc_value_new_string(js, answer->c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply, answer.error().Text().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  });
}

// Follows GTK's rule for delete-event: true keeps the window open. OnBeforeClose can refuse by
// returning true; once it has agreed, it is not asked again.
bool GtkShell::deleteEvent() {
  if (quitting_) return false;
  if (options_.OnBeforeClose && options_.OnBeforeClose(window_)) return true;
  quitting_ = true;
  return false;
}

Error GtkShell::Run(Options options) {
  if (ran_) return errors::New("nativewindow: the window has run already");
  // Set before the checks below, so a Run that fails on them cannot be repeated on this object
  // either.
  ran_ = true;
  if (!options.Handler) return errors::New("nativewindow: the window has no handler");
  if (!gtk_init_check(nullptr, nullptr)) return kErrNoDisplay;
  // The scheme's body pipes may close under a write; that is an error of the write, not a signal.
  (void)std::signal(SIGPIPE, SIG_IGN);
  options_ = std::move(options);
  CancelFunc cancel;
  std::tie(window_, cancel) = WithCancel(Context::Background());
  // Set before the start-up hook and the page load, both of which may lead to calls that need the
  // loop.
  pumping_ = true;

  // The window keeps no website data across starts: a default context would write WebKit's storage into
  // $XDG_DATA_HOME/<program>, which is the installation's own data directory.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  const std::string scheme(origin::kDesktopShellScheme);
  // The scheme has to be known to the context before the page is loaded, since the page itself
  // comes through it.
  webkit_web_context_register_uri_scheme(
      web, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serveScheme(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  // As a secure scheme its pages are not treated as insecure content; the CORS setting lets
  // scripts make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string bridge = bridgeScript(options_.Objects);
  // Injected at document start so that window.go and window.runtime exist before the page's own
  // scripts run, and in the top frame alone, so embedded frames do not get them.
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::veltrano",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<GtkShell*>(self)->answerMessage(value, reply);
                     // TRUE tells WebKit that the message is taken care of, though the reply
                     // follows later from a worker.
                     return TRUE;
                   }),
                   this);

  // Context and content manager can be given only at construction, so the view is made through
  // g_object_new.
  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  // GDK wants fractions from 0 to 1: a channel of 51 becomes 0.2.
  const GdkRGBA background{options_.Background.R / 255.0, options_.Background.G / 255.0, options_.Background.B / 255.0,
                           options_.Background.A / 255.0};
  webkit_web_view_set_background_color(view_, &background);
  // Links that leave the window's own pages open in the system browser.
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     // FALSE leaves other decisions, such as those about responses, to WebKit's
                     // default.
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                         type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
                       return FALSE;
                     WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     const std::string own = std::string(kPageURL).substr(0, std::string(kPageURL).size() - 1);
                     if (uri == nullptr || std::string_view(uri).starts_with(own)) {
                       // The window's own pages load in place. A request to open one in a new
                       // window is ignored, as there is just this one view.
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     const std::string_view u(uri);
                     // Web and mail links go to the system's program for them; an address with
                     // another scheme is dropped without a message.
                     if (u.starts_with("https://") || u.starts_with("http://") || u.starts_with("mailto:"))
                       (void)g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   nullptr);

  win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win_), options_.Title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win_), options_.Width, options_.Height);
  GdkGeometry hints{};
  hints.min_width = options_.MinWidth;
  hints.min_height = options_.MinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(win_), TRUE);
  gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
  g_signal_connect(win_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return static_cast<GtkShell*>(self)->deleteEvent() ? TRUE : FALSE;
                   }),
                   this);
  // Clears the pointers first, then ends gtk_main so that Run can go on with shutting down.
  g_signal_connect(win_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* shell = static_cast<GtkShell*>(self);
                     shell->win_ = nullptr;
                     shell->view_ = nullptr;
                     gtk_main_quit();
                   }),
                   this);

  // SIGINT and SIGTERM ask to close, as the window's close button does.
  const auto onSignal = +[](gpointer self) -> gboolean {
    // GLib calls this from the main loop and not inside the signal handler, so GTK may be used
    // here. The source stays installed, so a later signal can ask again after OnBeforeClose has
    // refused.
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->win_ && !shell->deleteEvent()) gtk_widget_destroy(shell->win_);
    return G_SOURCE_CONTINUE;
  };
  const guint sigterm = g_unix_signal_add(SIGTERM, onSignal, this);
  const guint sigint = g_unix_signal_add(SIGINT, onSignal, this);

  // Runs before the page loads, so the bound objects have started when the page makes its first
  // call.
  if (options_.OnStartup) options_.OnStartup(window_);
  webkit_web_view_load_uri(view_, std::string(kPageURL).c_str());
  gtk_widget_show_all(win_);
  // Blocks until the destroy handler calls gtk_main_quit.
  gtk_main();
  g_source_remove(sigterm);
  g_source_remove(sigint);
  quitting_ = true;
  if (win_) gtk_widget_destroy(win_);

  // The shut-down hooks may wait for bound calls that wait for a dialog: keep the loop turning.
  std::atomic<bool> shutDown = false;
  // The order matters: the hook runs while the context is still live, the cancel then tells the
  // workers to end, and the wait lets them do so. This needs its own thread because the workers
  // may depend on the loop below.
  std::thread hooks([&] {
    if (options_.OnShutdown) options_.OnShutdown(window_);
    cancel();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return workers_ == 0; });
    shutDown = true;
    // The loop below may be asleep waiting for an event, and setting the flag is not one; without
    // the wake-up it could sleep on.
    g_main_context_wakeup(nullptr);
  });
  while (!shutDown) g_main_context_iteration(nullptr, TRUE);
  hooks.join();
  // Run what the workers posted last, such as finishing requests and releasing their references,
  // before the loop stops for good.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  pumping_ = false;
  g_object_unref(content);
  g_object_unref(web);
  // The hooks, objects and handler often hold this shell themselves.
  std::optional<Logger> log = std::move(options_.Log);
  // Dropping the options breaks those reference cycles, which would otherwise keep the shell and
  // the bound objects alive. The logger is kept for later warnings.
  options_ = Options();
  options_.Log = std::move(log);
  return {};
}

// Closes without asking OnBeforeClose. It can be called from any thread, as the window is
// destroyed on the main loop, and a second call finds no window and does nothing.
void GtkShell::Quit(const Context&) {
  quitting_ = true;
  post([this] {
    if (win_) gtk_widget_destroy(win_);
  });
}

void GtkShell::Emit(const Context&, std::string_view event, const std::string& payload) {
  // The payload becomes part of a script: only a JSON value goes in as it is.
  const auto parsed = json::Parse(payload);
  // Event a with payload {"x":1} becomes window.runtime&&window.runtime.__emit("a",{"x":1}); and
  // text that is not JSON arrives as a string. The first test keeps a page without the bridge from
  // raising an error.
  std::string script = "window.runtime&&window.runtime.__emit(" + json::Quoted(event) + "," +
                       (parsed ? payload : json::Quoted(payload)) + ");";
  // Push tells whether the main loop has to be woken for this script.
  if (page_.Push(std::move(script), parsed ? coalescingKey(event, *parsed) : std::string()))
    post([this] { pumpPage(); });
}

void GtkShell::pumpPage() {
  for (const std::string& script : page_.Take()) {
    // Without a view no script will run and pageRan will not be called, so Done is reported here.
    if (!view_) {
      page_.Done();
      continue;
    }
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, &GtkShell::pageRan, this);
  }
}

// Called on the main loop when a script has ended, whether it worked or not. It frees a place in
// the queue and pumps again, so a slow page holds events back instead of piling up running
// scripts.
void GtkShell::pageRan(GObject* view, GAsyncResult* result, gpointer self) {
  GError* err = nullptr;
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &err))
    g_object_unref(value);
  if (err) g_error_free(err);
  auto* shell = static_cast<GtkShell*>(self);
  shell->page_.Done();
  shell->pumpPage();
}

Result<std::string> GtkShell::Question(const Context&, const QuestionDialogOptions& options) {
  // Stays the answer when the dialog is closed without a button.
  std::string chosen = options.CancelButton;
  Error err = onMain([&] {
    // The message goes in as an argument to "%s", so percent signs in it are shown as they are.
    GtkWidget* dialog = gtk_message_dialog_new(win_ ? GTK_WINDOW(win_) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", options.Message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.Title.c_str());
    for (std::size_t i = 0; i < options.Buttons.size(); ++i) {
      // The button's index is its response code: pressing the second button returns 1 and gives
      // Buttons[1]. GTK's own codes, such as the one for closing the dialog, are negative and fall
      // outside the range check.
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.Buttons[i].c_str(), static_cast<int>(i));
      if (options.Buttons[i] == options.DefaultButton) gtk_dialog_set_default_response(GTK_DIALOG(dialog), int(i));
    }
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (response >= 0 && static_cast<std::size_t>(response) < options.Buttons.size())
      chosen = options.Buttons[static_cast<std::size_t>(response)];
  });
  if (err) return Fail(err);
  return chosen;
}

// An empty path without an error means the user cancelled; OpenFile and OpenDirectory answer in
// the same way.
Result<std::string> GtkShell::SaveFile(const Context&, const SaveDialogOptions& options) {
  std::string path;
  Error err = onMain([&] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(options.Title.empty() ? "Speichern" : options.Title.c_str(),
                                                          win_ ? GTK_WINDOW(win_) : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_SAVE, "_Speichern", "_Abbrechen");
    // The dialog itself asks before an existing file is chosen, so the caller gets a path the user
    // has agreed to replace.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    if (!options.DefaultDirectory.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), options.DefaultDirectory.c_str());
    // Sets the name as a suggestion in the text field; the file need not exist.
    if (!options.DefaultFilename.empty())
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), options.DefaultFilename.c_str());
    appendFilters(GTK_FILE_CHOOSER(d), options.Filters);
    path = chosenPath(d);
  });
  if (err) return Fail(err);
  return path;
}

Result<std::string> GtkShell::OpenFile(const Context&, const OpenDialogOptions& options) {
  std::string path;
  Error err = onMain([&] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new("Öffnen", win_ ? GTK_WINDOW(win_) : nullptr,
                                                          GTK_FILE_CHOOSER_ACTION_OPEN, "_Öffnen", "_Abbrechen");
    appendFilters(GTK_FILE_CHOOSER(d), options.Filters);
    path = chosenPath(d);
  });
  if (err) return Fail(err);
  return path;
}

Result<std::string> GtkShell::OpenDirectory(const Context&, const FolderDialogOptions& options) {
  std::string path;
  Error err = onMain([&] {
    GtkFileChooserNative* d = gtk_file_chooser_native_new(
        options.Title.empty() ? "Ordner wählen" : options.Title.c_str(), win_ ? GTK_WINDOW(win_) : nullptr,
        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Auswählen", "_Abbrechen");
    // Lets the user make a new folder in the dialog if the caller allows it.
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), options.CanCreateDirectories ? TRUE : FALSE);
    if (!options.DefaultDirectory.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), options.DefaultDirectory.c_str());
    path = chosenPath(d);
  });
  if (err) return Fail(err);
  return path;
}

Error GtkShell::MessageBox(std::string_view text) {
  // While the window runs, the box is shown from the main loop. Before and after that, no loop
  // would carry out a posted call, so it is shown directly.
  if (pumping_) {
    Error shown;
    // Two errors are kept apart: err says that the loop could not be reached, shown is the result
    // of the box itself.
    if (Error err = onMain([&] { shown = noticebox::Show(text); })) return err;
    return shown;
  }
  return noticebox::Show(text);
}

}  // namespace

std::unique_ptr<Shell> NewGtkShell() { return std::make_unique<GtkShell>(); }

}  // namespace veltrano::nativewindow
