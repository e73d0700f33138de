// The dialogue pane: closed at start with the window as designed, opened below the tabs, and
// after an operation of any tab the explained transcript of that operation alone, masked where
// it must be, a body counted instead of shown, painted while the operation runs.
#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "RealServer.h"
#include "ScriptedInteraction.h"
#include "ScriptedPeer.h"
#include "TabServers.h"
#include "Unit1.h"
#include "UserInput.h"

namespace telwire {
namespace {

using test::Click;
using test::ReadFile;
using test::ScratchDirectory;
using test::ScriptedPeer;
using test::TestAddress;
using test::Type;
using test::WriteFile;

// Where a control stands within the window.
QPoint InWindow(TControl* control, const TForm& form) {
  return control->Widget()->mapTo(form.Widget(), QPoint(0, 0));
}

class DialoguePane : public ::testing::Test {
 protected:
  DialoguePane() { form.Show(); }

  // The pane's lines, each with its remark after "  # " as the transcript writes it.
  std::vector<std::string> PaneLines() const {
    std::vector<std::string> lines;
    const TLineView& pane = *form.DialoguePane;
    for (int i = 0; i < pane.Count(); ++i)
      lines.push_back(pane.Line(i) + (pane.Remark(i).empty() ? "" : "  # " + pane.Remark(i)));
    return lines;
  }

  // Every expected text begins one of the pane's lines, in this order.
  ::testing::AssertionResult ShowsInOrder(const std::vector<std::string>& expected) const {
    const std::vector<std::string> lines = PaneLines();
    std::size_t at = 0;
    for (const std::string& text : expected) {
      while (at < lines.size() && lines[at].rfind(text, 0) != 0) ++at;
      if (at == lines.size()) {
        std::string shown;
        for (const std::string& line : lines) shown += "\n  " + line;
        return ::testing::AssertionFailure() << "no line \"" << text << "\" in order in" << shown;
      }
      ++at;
    }
    return ::testing::AssertionSuccess();
  }

  // No line or remark of the pane holds the text.
  ::testing::AssertionResult Hides(const std::string& secret) const {
    for (const std::string& line : PaneLines())
      if (line.find(secret) != std::string::npos)
        return ::testing::AssertionFailure() << "shown: " << line;
    return ::testing::AssertionSuccess();
  }

  test::ScriptedInteraction dialogs;
  TForm1 form{nullptr};
};

TEST_F(DialoguePane, IsClosedAtStartAndOpensBelowTheTabsLeavingEveryControlWhereItIs) {
  EXPECT_FALSE(form.DialoguePane->Visible());
  EXPECT_FALSE(form.Dialogue->Checked());
  EXPECT_EQ(form.ClientWidth(), 428);
  EXPECT_EQ(form.ClientHeight(), 279);
  const QRect tabs = form.PageControl1->Widget()->geometry();
  EXPECT_EQ(tabs, QRect(0, 0, 428, 279));
  const std::vector<TControl*> controls = {form.edURL,  form.Memo1,    form.GET,    form.edSMTP,
                                           form.edBODY, form.SendMail, form.edHost, form.Download,
                                           form.Active, form.Bevel2,   form.mmMail, form.Label17};
  std::vector<QPoint> before;
  for (TControl* control : controls) before.push_back(InWindow(control, form));

  form.Dialogue->SetChecked(true);
  EXPECT_TRUE(form.DialoguePane->Visible());
  const int height = form.DialoguePane->Height();
  EXPECT_GE(height, 100);
  EXPECT_EQ(form.ClientHeight(), 279 + height);
  EXPECT_EQ(form.PageControl1->Widget()->geometry(), tabs);
  EXPECT_EQ(form.DialoguePane->Widget()->geometry(), QRect(0, 279, 428, height));
  for (std::size_t i = 0; i < controls.size(); ++i)
    EXPECT_EQ(InWindow(controls[i], form), before[i]) << i;
  // The mailbox memo's fixed-pitch font.
  EXPECT_EQ(form.DialoguePane->Widget()->font(), form.mmMail->Widget()->font());

  form.Dialogue->SetChecked(false);
  EXPECT_FALSE(form.DialoguePane->Visible());
  EXPECT_EQ(form.ClientHeight(), 279);
  EXPECT_EQ(form.PageControl1->Widget()->geometry(), tabs);
}

// One operation of each tab against the real servers, one after the other: the pane holds
// that operation's dialogue alone, explained, with the passwords masked and the body counted.
TEST_F(DialoguePane, ShowsTheExplainedDialogueOfTheLastOperationOfEachTab) {
  const std::string host = TestAddress();
  ScratchDirectory site, home, local, messages;
  WriteFile(site.path() / "index.html", "<p>one</p>\n<p>two</p>\n");
  WriteFile(local.path() / "up.bin", "uploaded\r\n");
  WriteFile(messages.path() / "1", "Subject: one\r\n\r\n.dots\r\n");
  const test::TabServers servers(host, site.path(), home.path(), messages.path());
  form.Dialogue->SetChecked(true);

  Type(form.edURL, "http://" + host + "/");
  Click(form.GET);
  EXPECT_TRUE(ShowsInOrder({
      "* connected to " + host + ":80",
      "C: GET / HTTP/1.0  # request line",
      "C:  # an empty line ends the request",
      "S: HTTP/1.1 200 OK  # status line",
      "S: Content-Length: 22  # the body's size",
      "S:  # an empty line ends the header",
      "S: [2 lines, 20 bytes without their line ends]  # the body",
      "* connection closed",
  }));
  // Each kind of line in its own style, the same for all lines of a kind.
  std::map<char, std::set<std::pair<QRgb, bool>>> styles;
  const QTextDocument* document = static_cast<QTextEdit*>(form.DialoguePane->Widget())->document();
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    const QTextCharFormat format = QTextCursor(block).charFormat();
    const QString text = block.text();
    if (text.startsWith("C:") || text.startsWith("S:") || text.startsWith("* "))
      styles[text.toLatin1()[0]].insert({format.foreground().color().rgb(), format.fontItalic()});
  }
  ASSERT_EQ(styles.size(), 3u);
  for (const auto& [kind, seen] : styles) EXPECT_EQ(seen.size(), 1u) << kind;
  EXPECT_NE(*styles['C'].begin(), *styles['S'].begin());
  EXPECT_NE(*styles['*'].begin(), *styles['S'].begin());
  EXPECT_NE(*styles['*'].begin(), *styles['C'].begin());

  Type(form.edSMTP, host);
  form.edFROM->SetText("Ann <ann@localhost>");
  form.edTO->SetText("Bob <bob@localhost>");
  form.edSUBJECT->SetText("lab");
  form.edBODY->Lines().SetText("first\r\n.second\r\n");
  Click(form.SendMail);
  EXPECT_EQ(PaneLines().front(), "* connected to " + host + ":25") << "the page is gone";
  EXPECT_TRUE(ShowsInOrder({
      "S: 220 ",
      "C: HELO localhost",
      "C: MAIL FROM: <ann@localhost>  # the sender",
      "C: RCPT TO:<bob@localhost>  # the recipient",
      "C: DATA",
      "S: 354 ",
      "C: From: Ann <ann@localhost>  # header",
      "C: Subject: lab  # header",
      "C:  # an empty line ends the header",
      // The body's empty first line, the two lines (the second one stuffed) and its last.
      "C: [4 lines, 13 bytes without their line ends]  # the body",
      "C: .  # a lone \".\" ends the mail data",
      "S: 250 ",
  }));

  Type(form.edHost, host);
  form.edUser->SetText("telwire");
  form.edPass->SetText("secret");
  form.edFile->SetText("up.bin");
  dialogs.FileAnswers.push_back((local.path() / "up.bin").string());
  Click(form.Upload);
  ASSERT_EQ(ReadFile(home.path() / "up.bin"), "uploaded\r\n");
  EXPECT_EQ(PaneLines().front(), "* connected to " + host + ":21");
  EXPECT_TRUE(ShowsInOrder({
      "C: USER telwire",
      "C: PASS ****  # the password, masked",
      "S: 230 ",
      "C: TYPE I",
      "C: PASV",
      "S: 227 ",
      "C: STOR up.bin",
      "* data connection to " + host + ":",
      "S: 150 ",
      "* data connection closed: this tells the server the file is whole",
      "S: 226 ",
      "C: QUIT",
      "* connection closed",
  }));
  EXPECT_TRUE(Hides("secret"));

  if (servers.dovecot) {
    Type(form.popHOST, host);
    form.popUSER->SetText("demo");
    form.popPASS->SetText("secret");
    Click(form.ReadMail);
    ASSERT_EQ(form.lbMailCount->Caption(), "1 mail(s)");
    EXPECT_EQ(PaneLines().front(), "* connected to " + host + ":110");
    EXPECT_TRUE(ShowsInOrder({
        "C: USER demo",
        "C: PASS ****  # the password, masked",
        "C: STAT",
        "S: +OK 1 ",
        "C: RETR 1",
        "S: +OK",
        // As stored, the third line stuffed by the server.
        "S: [3 lines, 18 bytes without their line ends]",
        "S: .  # a lone \".\" ends the message",
        "C: QUIT",
    }));
    EXPECT_TRUE(Hides("secret"));
  }
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{});

  // The datagram tab's lines gather from one event to the next.
  const std::uint16_t port = test::TestPort();
  form.Port->SetText(std::to_string(test::TestPort(1)));
  form.edListen->SetText(std::to_string(port));
  form.edBroadcast->SetText("hi");
  form.Active->SetChecked(true);
  Click(form.Broadcast);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  form.UDPTimer->Tick();
  form.Active->SetChecked(false);
  EXPECT_EQ(
      PaneLines(),
      (std::vector<std::string>{
          "* listening on port " + std::to_string(port) + ", a datagram taken each second",
          "* broadcast from port " + std::to_string(test::TestPort(1)) +
              " to 255.255.255.255:" + std::to_string(port) + ": \"hi\", 2 bytes",
          "* heard on port " + std::to_string(port) + ": \"hi\", 2 bytes", "* listening ended"}));
}

// While lines come the newest stays in view, also while the handler adding them holds the one
// thread, unless the user scrolled up to read: then the pane stays where the user put it,
// until the user scrolls back down to the end.
TEST_F(DialoguePane, KeepsTheNewestLineInViewUnlessTheUserScrolledUp) {
  form.Dialogue->SetChecked(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
  TLineView& pane = *form.DialoguePane;
  auto* editor = static_cast<QTextEdit*>(pane.Widget());
  QScrollBar* scroll = editor->verticalScrollBar();
  auto add = [&pane](int count) {
    for (int i = 0; i < count; ++i)
      pane.Add("S: line " + std::to_string(pane.Count()), i % 3 ? "" : "a remark",
               TLineStyle::Received);
  };
  auto endInView = [editor] {
    QTextCursor end(editor->document());
    end.movePosition(QTextCursor::End);
    return editor->viewport()->rect().contains(editor->cursorRect(end));
  };
  const struct {
    const char* name;
    std::function<void()> step;
    bool endShown;
  } steps[] = {
      {"lines added by a running handler", [&] { add(80); }, true},
      {"once the handler returned", [] { QApplication::processEvents(); }, true},
      {"a count that replaces the last line",
       [&] {
         pane.ReplaceLast("S: [2 lines, 10 bytes without their line ends]", "the body",
                          TLineStyle::Received);
       },
       true},
      {"lines while the user reads further up",
       [&] {
         scroll->triggerAction(QAbstractSlider::SliderPageStepSub);
         add(30);
         QApplication::processEvents();
       },
       false},
      {"lines once the user is back at the end",
       [&] {
         scroll->triggerAction(QAbstractSlider::SliderToMaximum);
         add(30);
       },
       true},
      {"a new operation",
       [&] {
         scroll->triggerAction(QAbstractSlider::SliderToMinimum);
         pane.Clear();
         add(80);
         QApplication::processEvents();
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const int before = scroll->value();
    step.step();
    EXPECT_EQ(endInView(), step.endShown)
        << "at " << scroll->value() << " of " << scroll->maximum();
    if (!step.endShown) {
      EXPECT_EQ(scroll->value(), before - scroll->pageStep());
    }
  }
}

// Records, at each paint of the pane, how many lines it had and its last one.
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(TLineView& pane) : pane_(pane) {
    static_cast<QAbstractScrollArea*>(pane.Widget())->viewport()->installEventFilter(this);
  }
  std::vector<std::pair<int, std::string>> paints;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint)
      paints.emplace_back(pane_.Count(), pane_.Count() ? pane_.Line(pane_.Count() - 1) : "");
    return false;
  }

 private:
  TLineView& pane_;
};

// A message of 10 MiB arriving in two halves: the pane shows its count, one line, redrawn while
// it comes, and was painted line by line before the operation ended.
TEST_F(DialoguePane, CountsALongMessageAndIsPaintedWhileTheOperationRuns) {
  std::string half;
  while (half.size() < (5u << 20)) half += std::string(1022, 'x') + "\r\n";
  const std::int64_t lines = 2 * static_cast<std::int64_t>(half.size() / 1024);
  const std::string host = TestAddress();
  ScriptedPeer peer(host, 110);
  peer.Send("+OK ready\r\n").ExpectLine().Send("+OK\r\n").ExpectLine().Send("+OK in\r\n");
  peer.ExpectLine().Send("+OK 1 10485760\r\n").ExpectLine().Send("+OK\r\n" + half);
  peer.Stall(std::chrono::milliseconds(200)).Send(half + ".\r\n");
  peer.ExpectLine().Send("+OK bye\r\n").Close();
  peer.Start();
  form.Dialogue->SetChecked(true);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.Widget()));
  PaintWatch watch(*form.DialoguePane);
  Type(form.popHOST, host);
  Click(form.ReadMail);
  EXPECT_EQ(dialogs.Errors(), std::vector<std::string>{"Text exceeds memo capacity."});

  const std::string count = "S: [" + std::to_string(lines) + " lines, " +
                            std::to_string(lines * 1022) + " bytes without their line ends]";
  EXPECT_TRUE(ShowsInOrder({"S: +OK", count, "S: .", "C: QUIT"}));
  EXPECT_LT(form.DialoguePane->Count(), 25) << "the message's lines are not shown";
  // Painted with each new line, and with the count before the whole message had come.
  ASSERT_FALSE(watch.paints.empty());
  EXPECT_LT(watch.paints.front().first, form.DialoguePane->Count());
  bool partial = false;
  for (const auto& [shown, last] : watch.paints)
    partial = partial || (last.rfind("S: [", 0) == 0 && last.rfind(count, 0) != 0);
  EXPECT_TRUE(partial) << "the count was painted only at its end";
}

}  // namespace
}  // namespace telwire
