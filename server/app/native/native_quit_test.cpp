/*
 * Tests the quit controller and the text of its native dialog against a fake window shell that
 * records payloads, prompts and quits. A close attempt sends a JSON request to the interface,
 * which the tests play through the onEmit hook. If the hook stays silent, the native dialog takes
 * over after the web timeout. The controller works in tasks of its own, so a test calls wait()
 * before it reads what a close attempt has left behind.
 */
#include "server/app/native/native_quit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

using ::testing::HasSubstr;

// A window shell that records what the controller asks of it.
struct FakeShell {
  // Guards the records below, which the controller writes from its own tasks. The tests read them
  // without it, so no task may be running then.
  std::mutex mu;
  std::vector<std::string> emitted;
  std::vector<NativeServerQuitPrompt> asked;
  int quits = 0;
  Result<std::vector<std::string>> clients = std::vector<std::string>{};
  std::string answer = "Abbrechen";
  std::function<void(const std::string&)> onEmit;

  NativeServerQuitShell Shell() {
    NativeServerQuitShell s;
    // The functions capture the fake itself, so later changes to clients, answer and onEmit take
    // effect, and the fake must outlive the controller's tasks.
    s.OnlineClients = [this](const Context&) { return clients; };
    s.Emit = [this](const Context&, std::string_view event, const std::string& payload) {
      EXPECT_EQ(event, kServerQuitRequested);
      {
        std::lock_guard lock(mu);
        emitted.push_back(payload);
      }
      // Called after the lock is released, because the hook calls back into the controller.
      if (onEmit) onEmit(payload);
    };
    s.Confirm = [this](const Context&, const NativeServerQuitPrompt& p) -> Result<std::string> {
      std::lock_guard lock(mu);
      asked.push_back(p);
      return answer;
    };
    s.Quit = [this](const Context&) {
      std::lock_guard lock(mu);
      ++quits;
    };
    // Keeps the test without an acknowledgement from waiting the default 1500 ms.
    s.WebTimeout = std::chrono::milliseconds(50);
    return s;
  }
};

TEST(NativeServerQuit, PendingInstallationClosesAtOnce) {
  FakeShell shell;
  shell.clients = Fail(kErrNativeRuntimeInactive);
  auto q = NativeServerQuit::New(shell.Shell());
  // The close is held back even here, because the window ends through Quit and not through this
  // hook's answer.
  EXPECT_TRUE(q->beforeClose(Context()));
  q->wait();
  EXPECT_EQ(shell.quits, 1);
  EXPECT_TRUE(shell.emitted.empty());
  EXPECT_TRUE(shell.asked.empty());
  EXPECT_FALSE(q->beforeClose(Context()));  // allowed stays set
}

TEST(NativeServerQuit, TheInterfaceAsksWhenItAcknowledges) {
  FakeShell shell;
  shell.clients = std::vector<std::string>{"Waage 2", "Büro", "Theke"};
  auto q = NativeServerQuit::New(shell.Shell());
  shell.onEmit = [&](const std::string&) { EXPECT_TRUE(q->Acknowledge(1)); };
  EXPECT_TRUE(q->beforeClose(Context()));
  q->wait();
  ASSERT_EQ(shell.emitted.size(), 1u);
  // The names arrive as Waage 2, Büro, Theke and leave sorted.
  EXPECT_EQ(shell.emitted[0], R"({"id":1,"clients":["Büro","Theke","Waage 2"],"clientsKnown":true})");
  // A second click while the interface's dialog is open offers the same request again.
  EXPECT_TRUE(q->beforeClose(Context()));
  q->wait();
  ASSERT_EQ(shell.emitted.size(), 2u);
  EXPECT_EQ(shell.emitted[1], shell.emitted[0]);
  // A wrong number is refused and leaves request 1 open, so the next call still succeeds.
  EXPECT_FALSE(q->Confirm(2));
  EXPECT_TRUE(q->Confirm(1));
  // Read without wait(), so Confirm must have called Quit before it returned.
  EXPECT_EQ(shell.quits, 1);
  EXPECT_TRUE(shell.asked.empty());
}

TEST(NativeServerQuit, WithoutAcknowledgementTheNativeDialogAsks) {
  FakeShell shell;
  auto q = NativeServerQuit::New(shell.Shell());
  EXPECT_TRUE(q->beforeClose(Context()));
  q->wait();
  ASSERT_EQ(shell.asked.size(), 1u);
  EXPECT_EQ(shell.quits, 0);  // "Abbrechen": the window stays
  // The dialog's answer ended request 1, so late answers from the interface find nothing to act
  // on.
  EXPECT_FALSE(q->Acknowledge(1));
  EXPECT_FALSE(q->Confirm(1));
  EXPECT_FALSE(q->Cancel(1));

  // The next attempt has the next number; "Yes" confirms.
  shell.answer = "Yes";
  EXPECT_TRUE(q->beforeClose(Context()));
  q->wait();
  EXPECT_THAT(shell.emitted.back(), HasSubstr(R"("id":2)"));
  EXPECT_EQ(shell.quits, 1);
}

TEST(NativeServerQuit, CancelThenCloseAgainGetsTheNextNumber) {
  FakeShell shell;
  shell.clients = Fail(kErrOnlineClientsUnavailable);
  auto q = NativeServerQuit::New(shell.Shell());
  shell.onEmit = [&](const std::string& payload) {
    const std::int64_t id = payload.find(R"("id":1)") != std::string::npos ? 1 : 2;
    EXPECT_TRUE(q->Acknowledge(id));
  };
  q->beforeClose(Context());
  q->wait();
  // A failed lookup still asks, and clientsKnown tells it apart from an empty list.
  EXPECT_EQ(shell.emitted[0], R"({"id":1,"clients":[],"clientsKnown":false})");
  EXPECT_TRUE(q->Cancel(1));
  q->beforeClose(Context());
  q->wait();
  EXPECT_THAT(shell.emitted.back(), HasSubstr(R"("id":2)"));
  EXPECT_EQ(shell.quits, 0);
  // exit quits without a question and leaves closing allowed, so the hook below lets the window
  // go.
  q->exit(Context());
  EXPECT_EQ(shell.quits, 1);
  EXPECT_FALSE(q->beforeClose(Context()));
}

TEST(NativeServerQuitPrompt, ListsTenNamesAndCountsTheRest) {
  std::vector<std::string> names;
  // Yields Client 10 to Client 21: ten are listed, up to Client 19, and two are left to count.
  for (int i = 0; i < 12; ++i) names.push_back("Client " + std::to_string(i + 10));
  const auto p = nativeServerQuitPrompt(names, true, "linux");
  EXPECT_EQ(p.Title, "Veltrano Server beenden?");
  EXPECT_THAT(p.Message, HasSubstr("Aktuell online:\n• Client 10\n"));
  EXPECT_THAT(p.Message, HasSubstr("• Client 19\n… und 2 weitere\n\nVeltrano Server jetzt beenden?"));
  EXPECT_EQ(p.Message.find("Client 20"), std::string::npos);
  EXPECT_FALSE(p.Message.ends_with("\n"));
  EXPECT_EQ(p.Buttons, (std::vector<std::string>{"Abbrechen", "Server beenden"}));
  EXPECT_EQ(p.Default, "Abbrechen");
  EXPECT_EQ(nativeServerQuitPrompt({}, true, "windows").Default, "No");
  EXPECT_THAT(nativeServerQuitPrompt({}, true, "linux").Message, HasSubstr("Aktuell ist kein Client online."));
  EXPECT_THAT(nativeServerQuitPrompt({}, false, "linux").Message,
              HasSubstr("Die verbundenen Clients konnten nicht ermittelt werden."));
}

}  // namespace
}  // namespace veltrano::app
